// The lane's core: construction, calls, writing, the read and poll tasks,
// command dispatch and the shutdown.
#include "companion/cmd/qs-companion/mobilelane/lane.h"

#include <fmt/format.h>

#include <utility>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"
#include "companion/cmd/qs-companion/mobilelane/stream.h"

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

bool OwnerClosedPair(const mobileProductLaneResponse& r) {
  return !r.OK && r.Error == "mobile_owner_closed" && r.Result.Text.empty() && r.Command &&
         r.Command->Kind == "mobile_owner_closed";
}

struct pollResult {
  std::optional<std::string> LocalAction;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&pollResult::LocalAction>("local_action"));
  }
};

}  // namespace

base::Error DecodeLaneResponse(std::string_view line, mobileProductLaneResponse& out) {
  // One value per byte of the longest line: the budget never refuses a line
  // the bound lets through; payloads stay raw text.
  if (cspwire::DecodeJSONObjectWithin(line, kMaxLineBytes, kMaxLineBytes, out)) return ErrBinding;
  return base::Error();
}

base::Result<std::shared_ptr<stdioMobileProductLane>> newStdioMobileProductLane(
    std::unique_ptr<base::Reader> reader, std::unique_ptr<base::Writer> writer,
    std::string_view sessionID, base::ByteView controlEpoch, LaneOptions options) {
  if (!reader || !writer || !ValidLaneIdentifier(sessionID) || controlEpoch.size() != 32 ||
      base::crypto::IsAllZero(controlEpoch))
    return base::Fail(ErrLaneConfiguration);
  std::unique_ptr<LineReader> lines;
  if (auto* given = dynamic_cast<LineReader*>(reader.get());
      given != nullptr && given->Capacity() >= kReadBufferBytes) {
    reader.release();
    lines.reset(given);
  } else {
    lines = std::make_unique<LineReader>(std::move(reader), kReadBufferBytes);
  }
  std::unique_ptr<BufferedWriter> out;
  if (auto* given = dynamic_cast<BufferedWriter*>(writer.get());
      given != nullptr && given->Capacity() >= kWriteBufferBytes) {
    writer.release();
    out.reset(given);
  } else {
    out = std::make_unique<BufferedWriter>(std::move(writer), kWriteBufferBytes);
  }
  std::shared_ptr<stdioMobileProductLane> lane(
      new stdioMobileProductLane(std::move(lines), std::move(out), std::string(sessionID),
                                 base::EncodeBase64url(controlEpoch), std::move(options)));
  lane->start();
  return lane;
}

stdioMobileProductLane::stdioMobileProductLane(std::unique_ptr<LineReader> reader,
                                               std::unique_ptr<BufferedWriter> writer,
                                               std::string sessionID, std::string controlEpoch,
                                               LaneOptions options)
    : sessionID_(std::move(sessionID)),
      controlEpoch_(std::move(controlEpoch)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemContinuousClock()),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      done_(base::WithCancel(base::Context::Background())),
      mobileDone_(base::WithCancel(base::Context::Background())) {}

void stdioMobileProductLane::start() {
  readTask_ = std::thread([this] { readLoop(); });
  pollTask_ = std::thread([this] { pollLoop(); });
}

stdioMobileProductLane::~stdioMobileProductLane() {
  Close();
  if (pollTask_.joinable()) pollTask_.join();
  if (readTask_.joinable()) readTask_.join();
  mobileDone_.cancel();
}

void stdioMobileProductLane::Close() { shutdown(ErrClosedPipe); }

void stdioMobileProductLane::KeepTasksUntilExit() {
  if (pollTask_.joinable()) pollTask_.detach();
  if (readTask_.joinable()) readTask_.detach();
}

base::Error stdioMobileProductLane::laneFailureLocked() const {
  return closeErr_ ? closeErr_ : ErrClosedPipe;
}

base::Error stdioMobileProductLane::laneFailure() {
  std::lock_guard lock(mu_);
  return laneFailureLocked();
}

void stdioMobileProductLane::shutdown(base::Error err) {
  std::call_once(shutdownOnce_, [&] {
    std::map<std::string, std::shared_ptr<LaneQueue<laneResult>>> pending;
    std::map<std::string, std::shared_ptr<mobileProductStream>, std::less<>> streams;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      closeErr_ = err;
      pending.swap(pending_);
      streams.swap(streams_);
      abandoned_.clear();
      closedStreams_.clear();
      closedOrder_.clear();
    }
    done_.cancel(err);
    for (auto& [id, slot] : pending) slot->TryPut(laneResult{{}, err});
    for (auto& [id, stream] : streams) stream->finish(err);
  });
}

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

void stdioMobileProductLane::readLoop() {
  for (;;) {
    base::Result<std::string_view> line = reader_->ReadLine();
    if (!line) {
      shutdown(base::Is(line.error(), ErrLineTooLong) ? ErrInputBounds : line.error());
      return;
    }
    if (line->size() < 2 || line->size() > kMaxLineBytes) {
      shutdown(ErrInputBounds);
      return;
    }
    std::string_view text = line->substr(0, line->size() - 1);
    base::Error err = acceptLine(*line, text);
    if (err) {
      shutdown(err);
      return;
    }
    if (done_.ctx.Done()) return;
  }
}

base::Error stdioMobileProductLane::acceptLine(std::string_view line, std::string_view text) {
  // A line that reads exactly as a response needs no second, loose reading
  // to learn its "type"; only the others are looked at loosely. Both ways
  // sort the lines as one loose reading of "type" would.
  mobileProductLaneResponse response;
  if (!DecodeLaneResponse(text, response)) {
    if (response.Type == "mobile_local_action_v1") return acceptLocalAction(line);
    return acceptResponse(std::move(response));
  }
  if (LooksLikeLocalAction(text)) return acceptLocalAction(line);
  return ErrBinding;
}

base::Error stdioMobileProductLane::acceptResponse(mobileProductLaneResponse response) {
  if (response.Version != 1 || response.Type != "mobile_product_lane_result_v1" ||
      response.SessionID != sessionID_ ||
      !base::crypto::ConstantTimeEqual(base::AsBytes(response.ControlEpoch),
                                       base::AsBytes(controlEpoch_)) ||
      !ValidLaneIdentifier(response.RequestID) || response.RetryAfterMS < 0 ||
      response.RetryAfterMS > 5000)
    return ErrBinding;

  std::shared_ptr<LaneQueue<laneResult>> slot;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrCorrelation;
    if (response.Sequence != inSequence_ + 1) return ErrSequence;
    inSequence_ = response.Sequence;
    if (auto it = pending_.find(response.RequestID); it != pending_.end()) {
      slot = it->second;
      pending_.erase(it);
    }
    const bool abandoned = abandoned_.erase(response.RequestID) > 0;
    const bool pair = OwnerClosedPair(response);
    if ((!slot && !abandoned) || (abandoned && response.Command) ||
        (response.OK && !response.Error.empty()) ||
        (!response.OK && !response.Result.Text.empty()) ||
        (!response.OK && response.Command && !pair) ||
        (!response.OK && response.Error == "mobile_owner_closed" && !pair))
      return ErrCorrelation;
    // Handed over under the lock: a caller that gives up looks here first.
    if (slot) slot->TryPut(laneResult{std::move(response), base::Error()});
  }
  return base::Error();
}

void stdioMobileProductLane::pollLoop() {
  for (;;) {
    base::Result<std::string> result = call(base::Context::Background(), "poll", "{}", 0, "", "");
    if (!result) return;
    pollResult decoded;
    if (result->empty() || cspwire::DecodeJSONObject(*result, kMaxLineBytes, decoded)) {
      shutdown(ErrLocalControl);
      return;
    }
    std::string action = decoded.LocalAction.value_or("");
    if (!action.empty()) {
      bool ownerClosed;
      {
        std::lock_guard lock(mu_);
        ownerClosed = mobileClosed_;
      }
      if (action != "toggle" && action != "status" && !(action == "resume" && ownerClosed)) {
        shutdown(ErrLocalControl);
        return;
      }
      if (localActions_.Put(done_.ctx, std::move(action))) return;
    }
    if (done_.ctx.WaitFor(std::chrono::milliseconds(50), clock_)) return;
  }
}

base::Error stdioMobileProductLane::handleCommand(const mobileProductLaneCommand& command) {
  {
    std::lock_guard lock(mu_);
    std::optional<std::uint64_t> number = mobileProductLaneSequenceID(command.CommandID, "mobile");
    if (!number || *number != commandNumber_ + 1) return ErrCommandIdentity;
    if (mobileClosed_) return ErrOwnerAlreadyClosed;
  }
  const std::string& kind = command.Kind;
  if (kind == "stream_open") return handleStreamOpen(command);
  if (kind == "stream_data" || kind == "stream_half_close" || kind == "stream_reset")
    return handleStreamEvent(command);
  if (kind == "detach_control") return handleDetachControl(command);
  if (kind == "direct_invitation_request") return handleInvitationRequest(command);
  if (kind == "mobile_owner_closed") return handleOwnerClosed(command);
  return ErrUnknownEvent;
}

base::Error stdioMobileProductLane::handleOwnerClosed(const mobileProductLaneCommand& command) {
  if (!command.CorrelationID.empty() || !command.StreamID.empty() || command.StreamSequence != 0 ||
      !command.Payload.Text.empty() || !command.Data.empty())
    return ErrOwnerCloseRejected;
  std::map<std::string, std::shared_ptr<mobileProductStream>, std::less<>> streams;
  {
    std::lock_guard lock(mu_);
    mobileClosed_ = true;
    streams.swap(streams_);
    mobileDone_.cancel(errMobileOwnerEnded);
  }
  for (auto& [id, stream] : streams) stream->finish(errMobileOwnerEnded);
  return base::Error();
}

}  // namespace mobilelane
