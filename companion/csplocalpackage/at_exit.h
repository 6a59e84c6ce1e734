// atExit: runs a function when the scope that holds it ends, on every path
// out of it (within the package; not part of its interface).
//
//   atExit release{[&] { lease->Release(); }};
#pragma once

#include <functional>

namespace csplocalpackage {

struct atExit {
  std::function<void()> fn;
  ~atExit() {
    if (fn) fn();
  }
};

}  // namespace csplocalpackage
