// The context of one post-join owner step: it ends with the caller's context
// or with the owner's, and is cancelled and unlinked from the owner's on
// every way out.
#pragma once

#include "base/context.h"

namespace cspcompanionruntime {

class postJoinStepContext {
 public:
  postJoinStepContext(const base::Context& caller, const base::Context& owner)
      : step_(base::WithCancel(caller)), link_(step_.cancel.Link(owner)) {}
  ~postJoinStepContext() {
    step_.cancel();
    link_.Undo();
  }
  postJoinStepContext(const postJoinStepContext&) = delete;
  postJoinStepContext& operator=(const postJoinStepContext&) = delete;
  const base::Context& ctx() const { return step_.ctx; }

 private:
  base::CancelableContext step_;
  base::ContextLink link_;
};

}  // namespace cspcompanionruntime
