// The lane's requests to the parent: publications, consents, claims,
// clean-up documents, detach controls and direct invitations.
#include <fmt/format.h>

#include <map>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"
#include "companion/cmd/qs-companion/productinvitation/mobile_invitation_reply.h"
#include "companion/cspsessionhosts/consent_prompt_json.h"
#include "companion/cspwire/json_writer.h"

namespace mobilelane {
namespace {

constexpr std::size_t kMaxResultBytes = kMaxLineBytes;

std::string joinPayload(const JoinPrompt& p) { return cspsessionhosts::JoinConsentPromptJSON(p); }
std::string loginPayload(const LoginPrompt& p) {
  return cspsessionhosts::LoginConsentPromptJSON(p);
}

struct consentPending {
  std::string State;
  std::string DecisionToken;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&consentPending::State>("state"),
        cspwire::JSONMember<&consentPending::DecisionToken>("decision_token"));
  }
};

struct consentResolved {
  std::string State;
  std::string DecisionToken;
  std::optional<bool> Allow;
  std::optional<std::string> ComparedSAS;
  std::optional<std::string> Mechanism;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&consentResolved::State>("state"),
                                JSONMember<&consentResolved::DecisionToken>("decision_token"),
                                JSONMember<&consentResolved::Allow>("allow"),
                                JSONMember<&consentResolved::ComparedSAS>("compared_sas"),
                                JSONMember<&consentResolved::Mechanism>("mechanism"));
  }
};

struct loginDecision {
  std::optional<bool> Allow;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&loginDecision::Allow>("allow"));
  }
};

struct claimPending {
  std::string State;
  std::string ClaimID;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&claimPending::State>("state"),
                                cspwire::JSONMember<&claimPending::ClaimID>("claim_id"));
  }
};

// Loose reading: an object whose members we do not know are ignored; a
// wanted member matches exactly, else ignoring letter case, and must be a
// string (or null, which reads as absent).
struct looseText {
  bool ok = false;
  std::map<std::string, std::string> values;
};

looseText LooseTexts(std::string_view json, std::initializer_list<std::string_view> names) {
  looseText out;
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObjectWithin(json, kMaxResultBytes, kMaxResultBytes, members)) return out;
  for (std::string_view name : names) {
    const cspwire::JSONRaw* found = nullptr;
    for (const auto& [member, value] : members) {
      if (member == name) {
        found = &value;
        break;
      }
      if (cspwire::jsondetail::EqualIgnoringASCIICase(member, name)) found = &value;
    }
    if (found == nullptr || found->Text == "null") continue;
    std::optional<std::string> text = RawString(found->Text);
    if (!text) return out;
    out.values[std::string(name)] = *text;
  }
  out.ok = true;
  return out;
}

std::string Get(const looseText& t, const std::string& name) {
  auto it = t.values.find(name);
  return it == t.values.end() ? std::string() : it->second;
}

bool sameMobileProductConsentToken(std::string_view a, std::string_view b) {
  return ValidLaneToken(a) && ValidLaneToken(b) &&
         base::crypto::ConstantTimeEqual(base::AsBytes(a), base::AsBytes(b));
}

template <typename T>
bool Exact(std::string_view json, T& out) {
  return !cspwire::DecodeJSONObjectWithin(json, kMaxResultBytes, kMaxResultBytes, out);
}

std::string ObjectOf(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  for (const auto& [name, value] : texts) {
    w.Key(name);
    w.String(value);
  }
  w.EndObject();
  return out;
}

}  // namespace

static base::Error ErrorOf(const base::Result<std::string>& r) {
  return r ? base::Error() : r.error();
}

// ---- Publications -----------------------------------------------------------

base::Error stdioMobileProductLane::PublishConnectionInfo(const base::Context& ctx,
                                                          base::ByteView connectionInfo,
                                                          std::string_view copyText) {
  if (connectionInfo.empty() || connectionInfo.size() > 262144 || copyText.empty() ||
      copyText.size() > kMaxPayloadBytes)
    return ErrPublication;
  std::string payload = ObjectOf(
      {{"connection_info", base::EncodeBase64url(connectionInfo)}, {"copy_text", copyText}});
  return ErrorOf(call(ctx, "publish_connection_info", payload, 0, "", ""));
}

base::Error stdioMobileProductLane::RetireConnectionInfo(const base::Context& ctx) {
  return ErrorOf(call(ctx, "retire_connection_info", "{}", 0, "", ""));
}

base::Error stdioMobileProductLane::PublishAgentState(const base::Context& ctx, bool connected) {
  return ErrorOf(call(ctx, "publish_agent_state",
                      connected ? R"({"connected":true})" : R"({"connected":false})", 0, "", ""));
}

base::Error stdioMobileProductLane::RequestLocalEnd(const base::Context& ctx,
                                                    std::string_view reason) {
  if (reason != "last_connection_ended" && reason != "first_connection_failed" &&
      reason != "parked_replaced")
    return ErrLocalEndReason;
  return ErrorOf(call(ctx, "request_local_end", ObjectOf({{"reason", reason}}), 0, "", ""));
}

// ---- Consent on the phone -----------------------------------------------------

base::Result<MobileProductJoinDecision> stdioMobileProductLane::RequestJoinConsent(
    const base::Context& ctx, const JoinPrompt& prompt) {
  base::Result<std::string> result =
      call(ctx, "request_join_consent", joinPayload(prompt), 0, "", "");
  if (!result) return base::Fail(result.error());
  consentPending pending;
  if (!Exact(*result, pending) || pending.State != "pending" ||
      !ValidLaneToken(pending.DecisionToken))
    return base::Fail(ErrJoinDecision);
  return awaitMobileProductConsent(ctx, pending.DecisionToken, true);
}

base::Result<bool> stdioMobileProductLane::RequestLoginConsent(const base::Context& ctx,
                                                               const LoginPrompt& prompt) {
  return requestLoginConsentPayload(ctx, loginPayload(prompt));
}

base::Result<bool> stdioMobileProductLane::requestLoginConsentPayload(const base::Context& ctx,
                                                                      std::string_view payload) {
  base::Result<std::string> result = call(ctx, "request_login_consent", payload, 0, "", "");
  if (!result) return base::Fail(result.error());
  consentPending pending;
  if (!Exact(*result, pending) || pending.State != "pending" ||
      !ValidLaneToken(pending.DecisionToken))
    return base::Fail(ErrLoginDecision);
  base::Result<MobileProductJoinDecision> decision =
      awaitMobileProductConsent(ctx, pending.DecisionToken, false);
  if (!decision) return base::Fail(decision.error());
  return decision->Allow;
}

base::Result<bool> stdioMobileProductLane::RequestHandoverLoginConsent(
    const base::Context& ctx, std::string_view streamID, std::string_view handoverAttempt,
    const LoginPrompt& prompt) {
  if (!ValidLaneIdentifier(streamID) || !ValidLaneToken(handoverAttempt))
    return base::Fail(ErrHandoverMetadata);
  base::Result<std::string> payload =
      HandoverLoginPrompt(loginPayload(prompt), handoverAttempt, streamID);
  if (!payload) return base::Fail(payload.error());
  return requestLoginConsentPayload(ctx, *payload);
}

base::Result<MobileProductJoinDecision> stdioMobileProductLane::awaitMobileProductConsent(
    const base::Context& ctx, std::string_view token, bool comparisonRequired) {
  if (!ValidLaneToken(token)) return base::Fail(ErrConsentStatus);
  if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err(), kConsentWaitEndedText));
  base::CancelableContext limit = base::WithTimeout(ctx, std::chrono::seconds(120), clock_);
  struct cancelAtEnd {
    base::CancelFunc f;
    ~cancelAtEnd() { f(); }
  } release{limit.cancel};
  const std::string status = ObjectOf({{"decision_token", token}});
  for (;;) {
    // The wait sleeps without the call lock, so other requests go out.
    {
      base::CancelableContext scope = base::WithCancel(limit.ctx);
      base::ContextLink link = scope.cancel.Link(done_.ctx);
      bool ended = scope.ctx.WaitFor(std::chrono::seconds(1), clock_);
      link.Undo();
      scope.cancel();
      if (ended) {
        if (done_.ctx.Done()) return base::Fail(ErrConsentLaneClosed);
        return base::Fail(base::Wrap(limit.ctx.Err(), kConsentWaitEndedText));
      }
    }
    // A poll that ends as the two minutes do ends the wait, whichever of the
    // two timers ran first.
    if (auto ends = limit.ctx.Deadline(); ends && clock_.Now() >= *ends)
      return base::Fail(base::Wrap(base::ErrDeadlineExceeded, kConsentWaitEndedText));
    // The two minutes bound the status calls too: a parent that leaves one
    // unanswered does not hold the wait past them.
    base::Result<std::string> result = call(limit.ctx, "request_consent_status", status, 0, "", "");
    if (!result) return base::Fail(result.error());
    looseText loose = LooseTexts(*result, {"state", "decision_token"});
    if (!loose.ok || !sameMobileProductConsentToken(Get(loose, "decision_token"), token))
      return base::Fail(ErrConsentStatus);
    const std::string state = Get(loose, "state");
    if (state == "pending") {
      consentPending pending;
      if (!Exact(*result, pending)) return base::Fail(ErrConsentStatus);
      continue;
    }
    if (state != "resolved") return base::Fail(ErrConsentState);
    consentResolved resolved;
    if (!Exact(*result, resolved) || !resolved.Allow ||
        !sameMobileProductConsentToken(resolved.DecisionToken, token))
      return base::Fail(ErrConsentDecision);
    const bool allow = *resolved.Allow;
    const bool hasSAS = resolved.ComparedSAS && !resolved.ComparedSAS->empty();
    const bool hasMechanism = resolved.Mechanism && !resolved.Mechanism->empty();
    const bool sasPresent = resolved.ComparedSAS.has_value();
    const bool mechanismPresent = resolved.Mechanism.has_value();
    if (allow && comparisonRequired && (!hasSAS || !hasMechanism))
      return base::Fail(ErrConsentDecision);
    if ((allow && !comparisonRequired) || !allow)
      if (sasPresent || mechanismPresent) return base::Fail(ErrConsentDecision);
    return MobileProductJoinDecision{resolved.ComparedSAS.value_or(""),
                                     resolved.Mechanism.value_or(""), allow};
  }
}

// ---- Consent on the parent's window ---------------------------------------------

base::Result<MobileProductJoinDecision> stdioMobileProductLane::RequestLocalJoinConsent(
    const base::Context& ctx, const JoinPrompt& prompt) {
  if (prompt.SAS.empty()) return base::Fail(ErrLocalJoinUnavailable);
  base::Result<std::string> result =
      call(ctx, "request_local_join_consent", joinPayload(prompt), 0, "", "");
  if (!result) return base::Fail(result.error());
  MobileProductJoinDecision decision;
  if (!Exact(*result, decision)) return base::Fail(ErrLocalJoinDecision);
  const bool valid = decision.Allow ? decision.ComparedSAS.empty() &&
                                          decision.Mechanism == "displayed_without_human_comparison"
                                    : decision.ComparedSAS.empty() && decision.Mechanism.empty();
  if (!valid) return base::Fail(ErrLocalJoinDecision);
  return decision;
}

base::Result<bool> stdioMobileProductLane::RequestLocalLoginConsent(const base::Context& ctx,
                                                                    const LoginPrompt& prompt) {
  if (prompt.Candidate.ControllerName.empty()) return base::Fail(ErrLocalLoginUnavailable);
  base::Result<std::string> result =
      call(ctx, "request_local_login_consent", loginPayload(prompt), 0, "", "");
  if (!result) return base::Fail(result.error());
  loginDecision decision;
  if (!Exact(*result, decision) || !decision.Allow) return base::Fail(ErrLocalLoginDecision);
  return *decision.Allow;
}

// ---- Other callers ------------------------------------------------------------

base::Result<std::string> stdioMobileProductLane::DispatchControl(const base::Context& ctx,
                                                                  std::string_view document) {
  if (document.empty() || document.size() > 65536 || !ValidJSONValue(document))
    return base::Fail(ErrCleanupRequest);
  return call(ctx, "dispatch_cleanup", document, 0, "", "");
}

base::Result<std::string> stdioMobileProductLane::ClaimMaintenanceSource(
    const base::Context& ctx, std::string_view document) {
  if (document.size() > 4096) return base::Fail(ErrSourceProof);
  looseText doc = LooseTexts(document, {"claim_id"});
  if (!doc.ok || !ValidLaneToken(Get(doc, "claim_id"))) return base::Fail(ErrSourceProof);
  const std::string claimID = Get(doc, "claim_id");
  for (;;) {
    base::Result<std::string> result =
        call(ctx, "request_maintenance_source_claim", document, 0, "", "");
    if (!result) return result;
    looseText loose = LooseTexts(*result, {"state", "claim_id"});
    if (!loose.ok) return base::Fail(ErrSourceProof);
    if (Get(loose, "state").empty()) return result;
    claimPending pending;
    if (!Exact(*result, pending) || pending.State != "pending" ||
        !ValidLaneToken(pending.ClaimID) ||
        !base::crypto::ConstantTimeEqual(base::AsBytes(pending.ClaimID), base::AsBytes(claimID)))
      return base::Fail(ErrSourceProofWait);
    if (base::Error err = pause(ctx, std::chrono::milliseconds(100))) return base::Fail(err);
  }
}

// ---- Commands from the parent -------------------------------------------------------

base::Error stdioMobileProductLane::handleDetachControl(const mobileProductLaneCommand& command) {
  if (!command.StreamID.empty() || command.StreamSequence != 0 || !command.Data.empty() ||
      !ValidLaneIdentifier(command.CorrelationID) || command.Payload.Text.empty() ||
      command.Payload.Text.size() > 98304 || !ValidJSONValue(command.Payload.Text))
    return ErrDetachControl;
  if (!detach_.TryPut(MobileProductDetachControl{command.CorrelationID, command.Payload.Text}))
    return ErrDetachQueueFull;
  return base::Error();
}

base::Error stdioMobileProductLane::handleInvitationRequest(
    const mobileProductLaneCommand& command) {
  if (!command.StreamID.empty() || command.StreamSequence != 0 || !command.Data.empty() ||
      !command.Payload.Text.empty() || !ValidLaneIdentifier(command.CorrelationID))
    return ErrInvitationRequest;
  if (!invitationRequests_.TryPut(command.CorrelationID)) return ErrInvitationQueueFull;
  return base::Error();
}

base::Result<MobileProductDetachControl> stdioMobileProductLane::ReceiveDetachControl(
    const base::Context& ctx) {
  if (mobileDone_.ctx.Done()) return base::Fail(errMobileOwnerEnded);
  base::CancelableContext scope = base::WithCancel(ctx);
  base::ContextLink laneLink = scope.cancel.Link(done_.ctx);
  base::ContextLink ownerLink = scope.cancel.Link(mobileDone_.ctx);
  base::Result<MobileProductDetachControl> got = detach_.Take(scope.ctx);
  laneLink.Undo();
  ownerLink.Undo();
  scope.cancel();
  if (!got) {
    if (done_.ctx.Done()) return base::Fail(laneFailure());
    if (mobileDone_.ctx.Done()) return base::Fail(errMobileOwnerEnded);
    return base::Fail(ctx.Err());
  }
  if (mobileDone_.ctx.Done()) return base::Fail(errMobileOwnerEnded);
  return got;
}

base::Error stdioMobileProductLane::ReplyDetachControl(const base::Context& ctx,
                                                       std::string_view correlationID,
                                                       std::string_view response) {
  if (!ValidLaneIdentifier(correlationID) || response.empty() || response.size() > 65536 ||
      !ValidJSONValue(response))
    return ErrDetachResponse;
  std::string payload = "{\"correlation_id\":";
  cspwire::AppendJSONString(payload, correlationID);
  payload += ",\"response\":";
  payload += response;
  payload += '}';
  return ErrorOf(call(ctx, "reply_detach_control", payload, 0, "", ""));
}

base::Error stdioMobileProductLane::ReplyDirectInvitation(const base::Context& ctx,
                                                          std::string_view correlationID,
                                                          std::string_view code,
                                                          cspwormhole::Time expiry,
                                                          cspwormhole::Time now) {
  if (!ValidLaneIdentifier(correlationID) ||
      !productinvitation::validMobileInvitationReply(code, expiry, now))
    return ErrInvitationReply;
  std::int64_t atMS = 0, inMS = 0;
  if (!code.empty()) {
    atMS = expiry.UnixNanos() / 1'000'000;
    inMS = (expiry.UnixNanos() - now.UnixNanos()) / 1'000'000;
  }
  std::string payload;
  cspwire::JSONWriter w(payload);
  w.BeginObject();
  w.Key("correlation_id");
  w.String(correlationID);
  w.Key("code");
  w.String(code);
  w.Key("expires_at_unix_ms");
  w.Int(atMS);
  w.Key("expires_in_ms");
  w.Int(inMS);
  w.EndObject();
  return ErrorOf(call(ctx, "reply_direct_invitation", payload, 0, "", ""));
}

}  // namespace mobilelane
