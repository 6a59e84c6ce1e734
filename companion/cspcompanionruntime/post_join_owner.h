// PostJoinOwner: what the relay product path's post-join state offers the
// Join and Login hosts. The Join host owns its closing.
//
// A join on that path opens the post-join enrolment of its attachment before
// the enrolment exchange, completes it once the exchange succeeded and aborts
// it on every other way out.
#pragma once

#include "base/error.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspenrollflow/companion.h"
#include "companion/cspidentity/binding.h"

namespace cspcompanionruntime {

inline const base::Error ErrPostJoinEnrollmentUnavailable =
    base::Error::Fixed("portable Companion post-Join enrollment unavailable");

class PostJoinOwner {
 public:
  virtual ~PostJoinOwner() = default;
  // Ends every post-join enrolment and waiting endpoint; idempotent.
  virtual void close() = 0;

  // The post-join enrolment record of the attachment for (controller,
  // companion); the enrolment exchange runs under it.
  virtual base::Result<cspenrollflow::PostJoinEnrollment> enrollment(
      const attachsupervisor::AttachmentID&, const cspidentity::Binding& /*controller*/,
      const cspidentity::Binding& /*companion*/) {
    return base::Fail(ErrPostJoinEnrollmentUnavailable);
  }
  // After the exchange committed the credential.
  virtual base::Error completeEnrollment(const attachsupervisor::AttachmentID&) {
    return ErrPostJoinEnrollmentUnavailable;
  }
  // On every way out of a join that opened an enrolment and did not commit.
  virtual void abortEnrollment(const attachsupervisor::AttachmentID&) {}
};

}  // namespace cspcompanionruntime
