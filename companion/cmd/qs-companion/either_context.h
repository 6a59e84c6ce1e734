// eitherContext: a context that ends when either of two ends, for the time
// of one prompt (a Login's consent context and the caller's own: the prompt
// closes when its controller leaves as when the caller stops).
#pragma once

#include "base/context.h"

namespace qscompanion {

class eitherContext {
 public:
  eitherContext(const base::Context& a, const base::Context& b)
      : both_(base::WithCancel(a)), link_(both_.cancel.Link(b)) {}
  ~eitherContext() {
    link_.Undo();
    both_.cancel();
  }
  eitherContext(const eitherContext&) = delete;
  eitherContext& operator=(const eitherContext&) = delete;

  const base::Context& ctx() const { return both_.ctx; }

 private:
  base::CancelableContext both_;
  base::ContextLink link_;
};

}  // namespace qscompanion
