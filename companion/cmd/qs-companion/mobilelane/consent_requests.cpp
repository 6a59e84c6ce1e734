// The lane's consent requests to the parent: on the phone, awaited through
// its consent status, and on the parent's window.
#include "base/bytes.h"
#include "base/ct.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"
#include "companion/cmd/qs-companion/mobilelane/request_json.h"
#include "companion/cspsessionhosts/consent_prompt_json.h"

namespace mobilelane {
namespace {

using requestjson::Exact;
using requestjson::Get;
using requestjson::looseText;
using requestjson::LooseTexts;
using requestjson::ObjectOf;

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

bool sameMobileProductConsentToken(std::string_view a, std::string_view b) {
  return ValidLaneToken(a) && ValidLaneToken(b) &&
         base::crypto::ConstantTimeEqual(base::AsBytes(a), base::AsBytes(b));
}

}  // namespace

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

}  // namespace mobilelane
