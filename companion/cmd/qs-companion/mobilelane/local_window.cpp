// The parent's local window: the view each request carries, local actions
// from the parent, window-show requests, and the controller presentation
// notices that ride on polls.
#include <fmt/format.h>

#include <limits>

#include "base/ct.h"
#include "companion/cmd/qs-companion/mobilelane/consent_prompts.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cspwire/json_writer.h"

namespace mobilelane {
namespace {

constexpr std::string_view kLocalActionMembers[] = {
    "version",  "type",       "session_id", "control_epoch",
    "sequence", "request_id", "kind",       "expected_admission_generation",
};

constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::uint64_t>::max();

}  // namespace

base::Result<mobileLocalAction> ScanLocalAction(std::string_view line) {
  if (cspwire::RequireJSONObjectFields(line, kMaxLineBytes,
                                       std::span<const std::string_view>(kLocalActionMembers)))
    return base::Fail(ErrLocalAction);
  mobileLocalAction action;
  if (cspwire::DecodeJSONObject(line, kMaxLineBytes, action)) return base::Fail(ErrLocalAction);
  if (action.Version != 1 || action.Type != "mobile_local_action_v1" ||
      (action.Kind != "park" && action.Kind != "resume") || action.Sequence == 0 ||
      action.RequestID != fmt::format("local:{}", action.Sequence))
    return base::Fail(ErrLocalAction);
  return action;
}

base::Error stdioMobileProductLane::acceptLocalAction(std::string_view line) {
  base::Result<mobileLocalAction> action = ScanLocalAction(line);
  if (!action || action->SessionID != sessionID_ ||
      !base::crypto::ConstantTimeEqual(base::AsBytes(action->ControlEpoch),
                                       base::AsBytes(controlEpoch_)))
    return ErrLocalAction;
  std::lock_guard lock(mu_);
  if (closed_ || !localLifecycle_ || localActionSequence_ == kMaxSequence ||
      action->Sequence != localActionSequence_ + 1)
    return ErrLocalActionSequence;
  localActionSequence_ = action->Sequence;
  if (!localGUIActions_.TryPut(*action)) {
    localAckSequence_ = action->Sequence;
    localActionID_ = action->RequestID;
    localActionResult_ = "busy";
  }
  return base::Error();
}

void stdioMobileProductLane::finishLocalAction(std::string_view result,
                                               const mobileLocalAction& action) {
  std::lock_guard lock(mu_);
  if (action.Sequence < localAckSequence_) return;
  localAckSequence_ = action.Sequence;
  localActionID_ = action.RequestID;
  localActionResult_ = std::string(result);
}

void stdioMobileProductLane::bindLocalLifecycle(std::shared_ptr<MobileLocalLifecycle> lifecycle) {
  std::lock_guard lock(mu_);
  localLifecycle_ = std::move(lifecycle);
}

base::Error stdioMobileProductLane::showLocalWindow() {
  std::lock_guard lock(mu_);
  if (closed_ || localShowSequence_ >= kMaxSequence - 1) return ErrWindowUnavailable;
  ++localShowSequence_;
  return base::Error();
}

std::optional<std::string> stdioMobileProductLane::localViewLocked() {
  if (!localLifecycle_ || closed_ || localViewSequence_ == kMaxSequence) return std::nullopt;
  MobileLocalLifecycleView view = localLifecycle_->View();
  if (view.Active < 0 || view.Active > 1024) return std::nullopt;
  ++localViewSequence_;
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("type");
  w.String("mobile_local_view_v1");
  w.Key("session_id");
  w.String(sessionID_);
  w.Key("control_epoch");
  w.String(controlEpoch_);
  w.Key("sequence");
  w.Uint(localViewSequence_);
  w.Key("admission_generation");
  w.Uint(view.AdmissionGeneration);
  w.Key("show_sequence");
  w.Uint(localShowSequence_ + 1);
  w.Key("active");
  w.Int(view.Active);
  w.Key("parked");
  w.Bool(view.Parked);
  w.Key("ended");
  w.Bool(view.Ended);
  w.Key("seen");
  w.Bool(view.Seen);
  w.Key("action_id");
  w.String(localActionID_);
  w.Key("action_result");
  w.String(localActionResult_);
  w.EndObject();
  return out;
}

void stdioMobileProductLane::OfferControllerPresentation(
    std::uint64_t version, std::string_view label,
    const std::optional<MobilePresentationCard>& card) {
  if (version != 1 || !ValidConnectionLabel(label)) return;
  if (card) {
    if (!ValidMobileCard(*card)) return;
  }
  if (done_.ctx.Done() || mobileDone_.ctx.Done()) return;
  presentationNotices_.offer(version, label, card);
}

std::string stdioMobileProductLane::presentationPollPayload(std::string_view payload) {
  std::string_view trimmed = payload;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
  if (!trimmed.empty() && trimmed != "{}") return std::string(payload);
  std::optional<PresentationNoticeValue> notice = presentationNotices_.poll();
  if (!notice) return std::string(payload);
  return "{\"controller_presentation\":" +
         EncodePresentationNotice(notice->Version, notice->ConnectionLabel, notice->Card) + "}";
}

}  // namespace mobilelane
