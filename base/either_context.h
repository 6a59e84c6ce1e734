// EitherContext: a context that ends when either of two ends (a step's caller
// and the owner it runs for, a prompt's connection and the one who asked),
// cancelled and unlinked from the second on every way out.
#pragma once

#include "base/context.h"

namespace base {

class EitherContext {
 public:
  EitherContext(const Context& a, const Context& b)
      : both_(WithCancel(a)), link_(both_.cancel.Link(b)) {}
  ~EitherContext() {
    link_.Undo();
    both_.cancel();
  }
  EitherContext(const EitherContext&) = delete;
  EitherContext& operator=(const EitherContext&) = delete;

  const Context& ctx() const { return both_.ctx; }

 private:
  CancelableContext both_;
  ContextLink link_;
};

}  // namespace base
