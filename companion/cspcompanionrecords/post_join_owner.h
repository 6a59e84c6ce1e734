// PostJoinOwner: what the relay product path's post-join state offers the
// Join and Login hosts. The Join host owns its closing.
//
// After a join on the relay route the owner holds, per attachment, the
// primary waiting endpoint the controller's first login pairs with and,
// once a status-2 reconciliation published one, the retry endpoint. Each is
// handed out once. The Login host finishes the attachment's post-join login
// exactly once per sequence, retiring the status-2 recovery record only
// after a successful retry login.
//
// A join on that path opens the post-join enrolment of its attachment before
// the enrolment exchange, completes it once the exchange succeeded and aborts
// it on every other way out.
//
// An owner that never serves post-join logins may keep the refusing
// defaults of the three login operations.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspenrollflow/companion.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistryv2/client.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrPrimaryWaitingUnavailable{
    "portable Companion primary waiting endpoint unavailable"};
inline const base::FixedError ErrStatus2RetryUnavailable{
    "portable Companion status-2 retry unavailable"};
inline const base::FixedError ErrPostJoinEnrollmentUnavailable{
    "portable Companion post-Join enrollment unavailable"};

// A prepared endpoint that waits for the controller's paired connection.
class productPostJoinWaiting {
 public:
  virtual ~productPostJoinWaiting() = default;
  // Blocks until the controller pairs or `ctx` ends; a null connection
  // without error means the endpoint ended without one.
  virtual base::Result<std::shared_ptr<cspcarrier::Conn>> AwaitPaired(const base::Context& ctx) = 0;
  // Idempotent; ends a pending AwaitPaired.
  virtual void Close() = 0;
  // Close, with the result of closing the endpoint's connection (success
  // when there was none); the endpoint is closed either way.
  virtual base::Error CloseResult() {
    Close();
    return base::Error();
  }
};

class PostJoinOwner {
 public:
  virtual ~PostJoinOwner() = default;
  // Ends every post-join enrolment and waiting endpoint; idempotent.
  virtual void close() = 0;

  // The Registry client the owner holds for its connection, which the
  // connection's relay rendezvous uses too; null when it holds none.
  virtual std::shared_ptr<cspregistryv2::Client> registryClient() const { return nullptr; }

  // The attachment's primary waiting endpoint, once;
  // ErrPrimaryWaitingUnavailable otherwise.
  virtual base::Result<std::shared_ptr<productPostJoinWaiting>> takePrimaryWaiting(
      const attachsupervisor::AttachmentID&) {
    return base::Fail(ErrPrimaryWaitingUnavailable);
  }
  // The attachment's published status-2 retry endpoint, once;
  // ErrStatus2RetryUnavailable when none was published.
  virtual base::Result<std::shared_ptr<productPostJoinWaiting>> takePublishedStatus2Retry(
      const attachsupervisor::AttachmentID&) {
    return base::Fail(ErrStatus2RetryUnavailable);
  }
  // Forgets the attachment's entry and closes its waiting endpoints; with
  // `retire`, deletes its status-2 recovery record (that deletion's error).
  virtual base::Error finishPostJoinLogin(const attachsupervisor::AttachmentID&, bool /*retire*/) {
    return base::Error();
  }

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

}  // namespace cspcompanionrecords
