// The lane's calls: a request line written, its answer awaited, and the
// pause between polls.
#include <fmt/format.h>

#include <utility>

#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"

namespace mobilelane {
namespace {

constexpr std::string_view kOperations[] = {
    "poll",
    "publish_connection_info",
    "retire_connection_info",
    "publish_agent_state",
    "request_local_end",
    "request_join_consent",
    "request_login_consent",
    "request_consent_status",
    "request_local_join_consent",
    "request_local_login_consent",
    "request_maintenance_source_claim",
    "dispatch_cleanup",
    "reply_detach_control",
    "reply_direct_invitation",
    "stream_data",
    "stream_close",
};

bool KnownOperation(std::string_view op) {
  for (std::string_view known : kOperations)
    if (op == known) return true;
  return false;
}

// The operations that still go out after the Mobile owner has closed.
bool AllowedAfterOwnerClosed(std::string_view op) {
  return op == "poll" || op == "request_local_end" || op == "request_local_join_consent" ||
         op == "request_local_login_consent";
}

}  // namespace

base::Error stdioMobileProductLane::pause(const base::Context& ctx, base::Duration d) {
  base::CancelableContext scope = base::WithCancel(ctx);
  base::ContextLink link = scope.cancel.Link(done_.ctx);
  bool ended = scope.ctx.WaitFor(d, clock_);
  link.Undo();
  scope.cancel();
  if (!ended) return base::Error();
  if (done_.ctx.Done()) return laneFailure();
  if (ctx.Done()) return ctx.Err();
  return base::Error();
}

base::Result<std::string> stdioMobileProductLane::call(
    const base::Context& ctx, std::string_view operation, std::string_view payload,
    std::uint64_t streamSequence, std::string_view streamID, std::string_view data) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  // The call lock is waited for with the caller's context and the lane's
  // end, so an unanswered call ahead never outlasts this caller's deadline.
  {
    base::CancelableContext gate = base::WithCancel(ctx);
    base::ContextLink gateLink = gate.cancel.Link(done_.ctx);
    base::Error locked = callMu_.Lock(gate.ctx);
    gateLink.Undo();
    gate.cancel();
    if (locked) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      return base::Fail(ErrLaneUnavailable);
    }
  }
  struct unlockAtEnd {
    CallLock& lock;
    ~unlockAtEnd() { lock.Unlock(); }
  } callLock{callMu_};

  std::string polled;
  if (operation == "poll") {
    polled = presentationPollPayload(payload);
    payload = polled;
  }
  if (operation.empty() || operation.size() > 64 || !KnownOperation(operation) ||
      payload.size() > kMaxPayloadBytes || (!payload.empty() && !ValidJSONValue(payload)))
    return base::Fail(ErrRequestRejected);

  std::string requestID;
  std::string ack;
  auto slot = std::make_shared<LaneQueue<laneResult>>(1);
  {
    std::lock_guard lock(mu_);
    if (closed_ || pending_.size() >= kMaxPending) return base::Fail(ErrLaneUnavailable);
    if (mobileClosed_ && !AllowedAfterOwnerClosed(operation))
      return base::Fail(errMobileOwnerEnded);
    ++requestNumber_;
    requestID = fmt::format("target:{}", requestNumber_);
    pending_.emplace(requestID, slot);
    ack = ackCommandID_;
  }

  if (base::Error err = write(requestID, ack, operation, payload, streamID, streamSequence, data)) {
    std::lock_guard lock(mu_);
    pending_.erase(requestID);
    return base::Fail(err);
  }

  base::CancelableContext scope = base::WithCancel(ctx);
  base::ContextLink link = scope.cancel.Link(done_.ctx);
  base::Result<laneResult> taken = slot->Take(scope.ctx);
  link.Undo();
  scope.cancel();
  if (!taken) {
    bool overflow = false;
    {
      std::lock_guard lock(mu_);
      if (pending_.contains(requestID)) {
        if (closed_ || done_.ctx.Done()) {
          pending_.erase(requestID);
          return base::Fail(laneFailureLocked());
        }
        overflow = abandonLocked(requestID);
      } else {
        // The read task hands an answer over under the state lock, so one
        // that matched before we gave up waits here: take it, so its command
        // is handled and acknowledged.
        if (std::optional<laneResult> answered = slot->TryTake())
          taken = std::move(*answered);
        else
          return base::Fail(closed_ ? laneFailureLocked() : ctx.Err());
      }
    }
    if (!taken) {
      if (overflow) shutdown(ErrAbandonedLimit);
      return base::Fail(ctx.Err());
    }
  }
  laneResult& result = *taken;
  if (result.err) return base::Fail(result.err);

  const mobileProductLaneResponse& response = result.response;
  if (response.Command) {
    if (base::Error err = handleCommand(*response.Command)) {
      base::Error rejected = base::Wrap(err, kCommandRejectedText);
      shutdown(rejected);
      return base::Fail(rejected);
    }
    std::lock_guard lock(mu_);
    ++commandNumber_;
    ackCommandID_ = response.Command->CommandID;
  }
  if (!response.OK || !response.Error.empty()) {
    if (response.Error == "mobile_owner_closed") return base::Fail(errMobileOwnerEnded);
    return base::Fail(ErrPeerRejected);
  }
  return response.Result.Text;
}

bool stdioMobileProductLane::abandonLocked(const std::string& requestID) {
  pending_.erase(requestID);
  if (abandoned_.size() >= kMaxAbandoned) return true;
  abandoned_.insert(requestID);
  return false;
}

base::Error stdioMobileProductLane::write(std::string_view requestID, std::string_view ackCommandID,
                                          std::string_view operation, std::string_view payload,
                                          std::string_view streamID, std::uint64_t streamSequence,
                                          std::string_view data) {
  std::lock_guard writeLock(writeMu_);
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (closed_) return laneFailureLocked();
    ++outSequence_;
    std::optional<std::string> view = localViewLocked();
    line = EncodeLaneRequest(LaneRequestFields{
        .sessionID = sessionID_,
        .controlEpoch = controlEpoch_,
        .requestID = requestID,
        .ackCommandID = ackCommandID,
        .operation = operation,
        .sequence = outSequence_,
        .streamID = streamID,
        .streamSequence = streamSequence,
        .payload = payload,
        .data = data,
        .localView = view ? std::string_view(*view) : std::string_view(),
    });
  }
  line += '\n';
  if (line.size() > kMaxLineBytes) return ErrOutputBounds;
  base::IOResult r = writer_->Write(base::AsBytes(line));
  base::Error err = r.err ? r.err : writer_->Flush();
  if (err) {
    shutdown(err);
    return err;
  }
  return base::Error();
}

}  // namespace mobilelane
