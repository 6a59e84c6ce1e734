// The detach control's owner messages: each "mobile_detach_control_v1"
// request checked, answered under mu with the shared replay state, and an
// accepted confirm handed to a detach worker; the continuation messages are
// passed on by their "type".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspcompanionrecords/mobile_companion_identifiers.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspwire/json_reader.h"

namespace cspcompanionruntime {
namespace {

bool liveContext(const base::Context& ctx) { return !ctx.Done(); }

// The "type" member read the lenient way: other members are skipped, a
// later "type" replaces an earlier one. Nothing when the text is no object.
std::optional<std::string> lenientType(std::string_view message) {
  if (!cspwire::jsondetail::ObjectFramingValid(message, kMaxMobileControlMessage))
    return std::nullopt;
  cspwire::jsondetail::JSONReader r(message);
  if (!r.BeginValue(0) || !r.BeginObject()) return std::nullopt;
  std::optional<std::string> type;
  std::string name;
  for (bool first = true;; first = false) {
    bool done = false;
    if (!r.NextMember(first, name, done)) return std::nullopt;
    if (done) break;
    if (!r.BeginValue(1)) return std::nullopt;
    if (name == "type" && r.Peek() == '"') {
      std::string value;
      if (!r.ReadString(&value)) return std::nullopt;
      type = std::move(value);
    } else if (!r.SkipValue(1)) {
      return std::nullopt;
    }
  }
  if (!r.AtEnd()) return std::nullopt;
  return type;
}

}  // namespace

base::Error mobileCompanionDetachControl::checkRequest(
    const mobileCompanionDetachControlRequest& q) const {
  const bool media = q.Action == "handover_media";
  const bool known =
      q.Action == "prepare" || q.Action == "confirm" || q.Action == "status" || media;
  if (q.Version != 1 || q.Type != "mobile_detach_control_v1" || q.SessionID != sessionID_ ||
      q.ControlEpoch != controlEpoch_ || q.Sequence == 0 || !known ||
      (q.Action == "confirm") == q.ConfirmationRef.empty())
    return ErrMobileDetachControlBinding;
  if (!media) {
    if (!q.DirectSessionID.empty() || !q.OwnerStreamID.empty() || q.DecisionTimeoutMS != 0)
      return ErrMobileDetachControlBinding;
    return {};
  }
  if (!cspcompanionrecords::validMobileIdentifier(q.DirectSessionID) ||
      !cspcompanionrecords::validMobileIdentifier(q.OwnerStreamID) || q.DecisionTimeoutMS < 1 ||
      q.DecisionTimeoutMS > kMaxMobileMediaDecisionMS)
    return ErrMobileDetachControlBinding;
  return {};
}

base::Result<std::string> mobileCompanionDetachControl::handleOwnerControl(
    const base::Context& ctx, std::string_view message,
    const cspsessionhosts::LocalHandoverMediaConsent& consent) {
  for (;;) {
    if (!liveContext(ctx) || message.empty() || message.size() > kMaxMobileControlMessage)
      return base::Fail(ErrMobileDetachControlMessage);
    if (auto type = lenientType(message)) {
      if (*type == "maintenance_continuation_prepare_v1")
        return prepareMaintenanceContinuation(ctx, message);
      if (*type == "maintenance_continuation_abort_v1")
        return abortMaintenanceContinuation(ctx, message);
    }
    mobileCompanionDetachControlRequest request;
    if (decodeMobileCompanionControl(message, request) || checkRequest(request))
      return base::Fail(ErrMobileDetachControlBinding);
    const cspsessionhosts::maintenanceDigest digest = base::crypto::Sha256(base::AsBytes(message));

    std::unique_lock lock(mu_);
    if (mediaPending_) {
      const bool same =
          mediaPending_->sequence == request.Sequence && mediaPending_->digest == digest;
      const auto done = mediaPending_->done;
      lock.unlock();
      if (!same) return base::Fail(ErrMobileMediaDecisionPending);
      if (base::Error err = done->Wait(ctx)) return base::Fail(err);
      continue;  // the stored answer is found now
    }
    if (auto it = replays_.find(request.Sequence); it != replays_.end()) {
      if (it->second.digest != digest) return base::Fail(ErrMobileDetachSubstitution);
      return std::string(it->second.response);
    }
    if (request.Sequence <= highest_) return base::Fail(ErrMobileDetachStale);

    if (request.Action == "handover_media") {
      if (handoverMedia_) return handoverMedia_(*this, lock, ctx, request, digest, consent);
      auto response = answerFor(request, snapshot());
      response.DirectSessionID = request.DirectSessionID;
      response.Code = "HANDOVER_MEDIA_UNAVAILABLE";
      std::string answer = response.JSON();
      highest_ = request.Sequence;
      storeReplayLocked(request.Sequence, digest, answer);
      return answer;
    }

    actionResult result = actLocked(request);
    std::string answer = result.response.JSON();
    highest_ = request.Sequence;
    storeReplayLocked(request.Sequence, digest, answer);
    if (result.handle) {
      // Counted under mu, so closeAndWait cannot miss this worker.
      (void)workerUses_.Add(1);
      // An accepted confirm needs no detach pending, so every earlier worker
      // has recorded its outcome and no longer needs mu: join it here, so
      // finished workers do not accumulate until close.
      for (auto& t : workers_)
        if (t.joinable()) t.join();
      workers_.clear();
      workers_.emplace_back([this, handle = *result.handle] { runDetach(handle); });
    }
    return answer;
  }
}

mobileCompanionDetachControlResponse mobileCompanionDetachControl::answerFor(
    const mobileCompanionDetachControlRequest& request,
    const mobileDetachGateSnapshot& gate) const {
  mobileCompanionDetachControlResponse r;
  r.SessionID = sessionID_;
  r.ControlEpoch = controlEpoch_;
  r.Sequence = request.Sequence;
  r.Action = request.Action;
  r.State = std::string(attachsupervisor::String(gate.State));
  r.Committed = gate.Committed;
  r.GateGeneration = gate.Generation;
  return r;
}

mobileCompanionDetachControl::actionResult mobileCompanionDetachControl::actLocked(
    const mobileCompanionDetachControlRequest& request) {
  actionResult result;
  result.response = answerFor(request, snapshot());
  auto& r = result.response;
  if (request.Action == "status") {
    if (detachPending_) {
      r.Ok = true;
      r.Code = std::string(kMobileDetachPending);
    } else if (!lastCode_.empty()) {
      r.Code = lastCode_;
    } else {
      r.Ok = true;
    }
  } else if (request.Action == "prepare") {
    prepareLocked(r);
  } else {
    confirmLocked(request.ConfirmationRef, result);
  }
  return result;
}

void mobileCompanionDetachControl::prepareLocked(mobileCompanionDetachControlResponse& r) {
  if (detachPending_) {
    r.Code = std::string(kMobileDetachPrepareRejected);
    return;
  }
  std::array<std::uint8_t, 32> drawn{};
  random_->Fill(drawn);
  std::string reference = base::EncodeBase64url(drawn);
  base::Wipe(drawn);
  if (confirmations_.contains(reference)) {
    r.Code = std::string(kMobileDetachConfirmationUnavailable);
    return;
  }
  if (!runtime_) {
    r.Code = std::string(kMobileDetachPrepareRejected);
    return;
  }
  auto handle = runtime_->PrepareMobileDetach();
  if (!handle) {
    r.Code = std::string(kMobileDetachPrepareRejected);
    return;
  }
  if (confirmationOrder_.size() >= kMobileConfirmationReferences) {
    confirmations_.erase(confirmationOrder_.front());
    confirmationOrder_.pop_front();
  }
  confirmations_.emplace(reference, *handle);
  confirmationOrder_.push_back(reference);
  r.Ok = true;
  r.State = "PREPARED";
  r.ConfirmationRef = std::move(reference);
}

void mobileCompanionDetachControl::confirmLocked(const std::string& reference,
                                                 actionResult& result) {
  auto& r = result.response;
  auto it = confirmations_.find(reference);
  // A closing product starts no detach: its worker would outlive the wait
  // for the workers.
  if (it == confirmations_.end() || detachPending_ || closing_ || workerContext_.Done()) {
    if (it != confirmations_.end()) confirmations_.erase(it);
    r.Code = std::string(kMobileDetachConfirmationRejected);
    return;
  }
  result.handle = it->second;
  confirmations_.erase(it);
  std::erase(confirmationOrder_, reference);
  detachPending_ = true;
  if (runtime_) runtime_->continuations().retirePending();
  lastCode_.clear();
  r.Ok = true;
  r.Code = std::string(kMobileDetachAccepted);
}

}  // namespace cspcompanionruntime
