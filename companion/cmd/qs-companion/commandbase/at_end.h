// A scope guard: atEnd{[&] { ... }} runs its function when the scope ends.
#pragma once

namespace commandbase {

template <class F>
struct atEnd {
  F fn;
  ~atEnd() { fn(); }
};
template <class F>
atEnd(F) -> atEnd<F>;

}  // namespace commandbase
