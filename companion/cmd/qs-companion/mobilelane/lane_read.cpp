// The stdio lane's reading side: the response lines matched to their calls,
// the commands that come with them, and the poll loop.
#include <utility>

#include "base/ct.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"
#include "companion/cmd/qs-companion/mobilelane/stream.h"

namespace mobilelane {
namespace {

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
