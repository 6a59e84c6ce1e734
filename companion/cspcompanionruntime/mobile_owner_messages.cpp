// The phone owner's maintenance continuation messages (prepare and abort),
// handled under the detach control's lock with its replay state.
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/hash.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspwire/json_writer.h"

namespace cspcompanionruntime {
namespace {

inline constexpr std::string_view kPrepareType = "maintenance_continuation_prepare_v1";
inline constexpr std::string_view kAbortType = "maintenance_continuation_abort_v1";

struct prepareMessage {
  std::int64_t Version = 0;
  std::string Type;
  std::string SessionID;
  std::string ControlEpoch;
  std::uint64_t Sequence = 0;
  std::string HandoverAttempt;
  std::string SourceSessionID;
  std::string SourceGeneration;
  std::int64_t SourceExpiryMS = 0;
  std::string SignedIntent;
  std::string ConnectionInfoSHA256;
  cspwire::JSONRaw Policy;

  static constexpr auto JSONFields() {
    using R = prepareMessage;
    return cspwire::JSONMembers(
        cspwire::JSONMember<&R::Version>("version"), cspwire::JSONMember<&R::Type>("type"),
        cspwire::JSONMember<&R::SessionID>("session_id"),
        cspwire::JSONMember<&R::ControlEpoch>("control_epoch"),
        cspwire::JSONMember<&R::Sequence>("sequence"),
        cspwire::JSONMember<&R::HandoverAttempt>("handover_attempt"),
        cspwire::JSONMember<&R::SourceSessionID>("source_session_id"),
        cspwire::JSONMember<&R::SourceGeneration>("source_generation"),
        cspwire::JSONMember<&R::SourceExpiryMS>("source_expiry_ms"),
        cspwire::JSONMember<&R::SignedIntent>("signed_intent"),
        cspwire::JSONMember<&R::ConnectionInfoSHA256>("connection_info_sha256"),
        cspwire::JSONMember<&R::Policy>("policy"));
  }
};

struct abortMessage {
  std::int64_t Version = 0;
  std::string Type;
  std::string SessionID;
  std::string ControlEpoch;
  std::uint64_t Sequence = 0;
  std::string HandoverAttempt;
  std::string SourceSessionID;
  std::string SourceGeneration;
  std::string IntentDigest;

  static constexpr auto JSONFields() {
    using R = abortMessage;
    return cspwire::JSONMembers(cspwire::JSONMember<&R::Version>("version"),
                                cspwire::JSONMember<&R::Type>("type"),
                                cspwire::JSONMember<&R::SessionID>("session_id"),
                                cspwire::JSONMember<&R::ControlEpoch>("control_epoch"),
                                cspwire::JSONMember<&R::Sequence>("sequence"),
                                cspwire::JSONMember<&R::HandoverAttempt>("handover_attempt"),
                                cspwire::JSONMember<&R::SourceSessionID>("source_session_id"),
                                cspwire::JSONMember<&R::SourceGeneration>("source_generation"),
                                cspwire::JSONMember<&R::IntentDigest>("intent_digest"));
  }
};

// The common head of both results, then `flag` and the two optional texts.
std::string resultJSON(std::string_view type, std::string_view session, std::string_view epoch,
                       std::uint64_t sequence, std::string_view flagName, bool flag,
                       std::string_view intentDigest, std::string_view code) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("type");
  w.String(type);
  w.Key("session_id");
  w.String(session);
  w.Key("control_epoch");
  w.String(epoch);
  w.Key("sequence");
  w.Uint(sequence);
  w.Key(flagName);
  w.Bool(flag);
  if (!intentDigest.empty()) {
    w.Key("intent_digest");
    w.String(intentDigest);
  }
  if (!code.empty()) {
    w.Key("code");
    w.String(code);
  }
  w.EndObject();
  return out;
}

}  // namespace

mobileCompanionDetachControl::envelope mobileCompanionDetachControl::continuationEnvelopeLocked(
    const base::Context& ctx, std::uint64_t sequence,
    const cspsessionhosts::maintenanceDigest& digest, std::string* replayed) const {
  if (ctx.Done() || workerContext_.Done()) return envelope::kRefused;
  if (auto it = replays_.find(sequence); it != replays_.end()) {
    if (it->second.digest != digest) return envelope::kRefused;
    *replayed = it->second.response;
    return envelope::kReplayed;
  }
  if (sequence <= highest_ || mediaPending_) return envelope::kRefused;
  return envelope::kFresh;
}

base::Result<std::string> mobileCompanionDetachControl::prepareMaintenanceContinuation(
    const base::Context& ctx, std::string_view message) {
  prepareMessage m;
  if (decodeMobileCompanionControl(message, m) || m.Version != 1 || m.Type != kPrepareType ||
      m.SessionID != sessionID_ || m.ControlEpoch != controlEpoch_ || m.Sequence == 0)
    return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  const cspsessionhosts::maintenanceDigest digest = base::crypto::Sha256(base::AsBytes(message));

  std::lock_guard lock(mu_);
  std::string replayed;
  switch (continuationEnvelopeLocked(ctx, m.Sequence, digest, &replayed)) {
    case envelope::kRefused:
      return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
    case envelope::kReplayed:
      return replayed;
    case envelope::kFresh:
      break;
  }
  if (ctx.Done() || workerContext_.Done())
    return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);

  std::string intentDigest;
  const mobileDetachGateSnapshot gate = snapshot();
  if (gate.State == attachsupervisor::MobileGateState::kOpen && !detachPending_ && runtime_ &&
      continuationTarget_ && continuationPublication_) {
    auto companion = continuationTarget_();
    auto connection = cspsessionhosts::decodeContinuationDigest(m.ConnectionInfoSHA256);
    base::Result<cspsessionhosts::maintenancePublicationBinding> publication =
        base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
    if (companion && connection) publication = continuationPublication_(*connection);
    if (companion && connection && publication && !ctx.Done()) {
      cspsessionhosts::maintenanceContinuationPrepareRequest request;
      request.handoverAttempt = m.HandoverAttempt;
      request.sourceSessionID = m.SourceSessionID;
      request.sourceGeneration = m.SourceGeneration;
      request.sourceExpiryMS = m.SourceExpiryMS;
      request.signedIntent = m.SignedIntent;
      request.connectionInfoSHA256 = m.ConnectionInfoSHA256;
      const auto policy = base::AsBytes(m.Policy.Text);
      request.policy.assign(policy.begin(), policy.end());
      auto prepared = runtime_->continuations().prepare(runtime_->currentTime(), workerContext_,
                                                        request, digest, *companion, *publication);
      if (prepared) intentDigest = base::ToHex(*prepared);
    }
  }
  std::string answer = resultJSON("maintenance_continuation_result_v1", sessionID_, controlEpoch_,
                                  m.Sequence, "prepared", !intentDigest.empty(), intentDigest,
                                  intentDigest.empty() ? "MAINTENANCE_CONTINUATION_REJECTED" : "");
  highest_ = m.Sequence;
  storeReplayLocked(m.Sequence, digest, answer);
  return answer;
}

base::Result<std::string> mobileCompanionDetachControl::abortMaintenanceContinuation(
    const base::Context& ctx, std::string_view message) {
  abortMessage m;
  if (decodeMobileCompanionControl(message, m) || m.Version != 1 || m.Type != kAbortType ||
      m.SessionID != sessionID_ || m.ControlEpoch != controlEpoch_ || m.Sequence == 0)
    return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  const cspsessionhosts::maintenanceDigest digest = base::crypto::Sha256(base::AsBytes(message));

  std::lock_guard lock(mu_);
  std::string replayed;
  switch (continuationEnvelopeLocked(ctx, m.Sequence, digest, &replayed)) {
    case envelope::kRefused:
      return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
    case envelope::kReplayed:
      return replayed;
    case envelope::kFresh:
      break;
  }
  bool aborted = false;
  if (runtime_) {
    cspsessionhosts::maintenanceContinuationAbortRequest request{
        m.HandoverAttempt, m.SourceSessionID, m.SourceGeneration, m.IntentDigest};
    aborted = runtime_->continuations().abortPrepared(request);
  }
  std::string answer = resultJSON("maintenance_continuation_abort_result_v1", sessionID_,
                                  controlEpoch_, m.Sequence, "aborted", aborted,
                                  aborted ? std::string_view(m.IntentDigest) : std::string_view(),
                                  aborted ? "" : "MAINTENANCE_CONTINUATION_ABORT_REJECTED");
  highest_ = m.Sequence;
  storeReplayLocked(m.Sequence, digest, answer);
  return answer;
}

}  // namespace cspcompanionruntime
