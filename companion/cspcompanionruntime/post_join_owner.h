// PostJoinOwner: what the relay product path's post-join state offers the
// Join and Login hosts. The Join host owns its closing.
#pragma once

namespace cspcompanionruntime {

class PostJoinOwner {
 public:
  virtual ~PostJoinOwner() = default;
  // Ends every post-join enrolment and waiting endpoint; idempotent.
  virtual void close() = 0;
};

}  // namespace cspcompanionruntime
