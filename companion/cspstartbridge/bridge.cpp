#include "companion/cspstartbridge/bridge.h"

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/encoding.h"

namespace cspstartbridge {

base::Result<std::unique_ptr<Bridge>> Bridge::create(detail::Dependencies deps) {
  if (!deps.Service || !deps.Transport || !deps.Now || !deps.Random || !deps.Clock ||
      !deps.NewLimit) {
    return base::Fail(ErrDependencies);
  }
  return std::unique_ptr<Bridge>(new Bridge(std::move(deps)));
}

base::Result<std::unique_ptr<Bridge>> NewWithClock(cspstartapi::Service* service,
                                                   ControlTransport* transport,
                                                   std::function<base::WallTime()> now) {
  detail::Dependencies d;
  d.Service = service;
  d.Transport = transport;
  d.Now = std::move(now);
  d.Random = &base::SystemRandom();
  d.Clock = &base::SystemContinuousClock();
  d.NewLimit = [](base::Duration dur) { return cspcontinuous::NewLimit(dur); };
  return Bridge::create(std::move(d));
}

namespace {

// Nonces and digests are compared in constant time, as every 32-byte value is.
bool sameText(std::string_view a, std::string_view b) {
  return base::crypto::ConstantTimeEqual(base::AsBytes(a), base::AsBytes(b));
}

// The decision's code, or `fallback` when it gave none.
std::string decisionCode(const Decision& d, std::string_view fallback) {
  return d.Code.empty() ? std::string(fallback) : d.Code;
}

// Milliseconds from `now` to `until`; nothing when either time is unusable.
std::optional<std::int64_t> millisBetween(base::WallTime now, base::WallTime until) {
  auto a = now.UnixMillis();
  auto b = until.UnixMillis();
  if (!a || !b) return std::nullopt;
  return *b - *a;
}

}  // namespace

base::Result<cspstartapi::Record> Bridge::cancelBeforeEffect(std::string_view ref,
                                                             std::string_view code,
                                                             const base::Error& cause) {
  auto r = d_.Service->CancelLocal(ref, code, d_.Now());
  if (!r) return base::Fail(base::Join({cause, r.error()}));
  return base::Fail(cause);
}

base::Result<cspstartapi::Record> Bridge::outcomeUnknown(std::string_view ref,
                                                         const base::Error& cause) {
  auto r = d_.Service->OutcomeUnknownLocal(ref, kCodeCommitOutcomeUnknown, d_.Now());
  if (!r) return base::Fail(base::Join({cause, r.error()}));
  return base::Fail(cause);
}

void Bridge::abortBestEffort(std::string_view ref, const std::string& nonce,
                             const std::string& digest, std::string_view code) {
  Commit a;
  a.Type = std::string(kTypeAbort);
  a.OperationRef = std::string(ref);
  a.AttemptNonce = nonce;
  a.EffectiveDigest = digest;
  a.Code = std::string(code);
  auto text = encode(a);
  if (!text) return;
  // Not ended by the presentation's context: the withdrawal should reach the
  // phone even while the endpoint closes, but never holds the loop past 2 s.
  auto bounded = base::WithTimeout(base::Context::Background(), kAbortTimeout, *d_.Clock);
  (void)d_.Transport->DispatchControl(bounded.ctx, *text);
  bounded.cancel();
}

base::Result<cspstartapi::Record> Bridge::Present(const base::Context& ctx,
                                                  const cspstartapi::LocalPrompt& p) {
  const std::string& ref = p.OperationRef;
  // base::Random cannot fail (the system source aborts the process first), so
  // there is no "nonce unavailable" outcome to record.
  std::array<std::uint8_t, 32> raw{};
  d_.Random->Fill(raw);
  const std::string nonce = base::EncodeBase64url(raw);

  auto prompt = promptFor(nonce, p);
  if (!prompt) return base::Fail(prompt.error());
  auto text = encode(*prompt);
  if (!text) return base::Fail(text.error());

  auto remainingMS = millisBetween(d_.Now(), p.ExpiresAt);
  if (!remainingMS || *remainingMS <= 0 ||
      std::chrono::milliseconds(*remainingMS) > kMaxPromptLifetime) {
    return cancelBeforeEffect(ref, kCodePromptExpired, ErrPromptLifetime);
  }
  const base::Duration remaining = std::chrono::milliseconds(*remainingMS);

  base::Result<std::string> reply;
  {
    auto timed = base::WithTimeout(ctx, remaining, *d_.Clock);
    auto limit = d_.NewLimit(remaining);
    if (!limit) {
      timed.cancel();
      return cancelBeforeEffect(ref, kCodePromptTimeUnavailable, limit.error());
    }
    auto lifetime = (*limit)->Context(timed.ctx);
    if (!lifetime) {
      timed.cancel();
      return cancelBeforeEffect(ref, kCodePromptExpired, lifetime.error());
    }
    reply = d_.Transport->DispatchControl(lifetime->ctx, *text);
    lifetime->cancel();
    timed.cancel();
  }
  if (!reply) return cancelBeforeEffect(ref, kCodePromptUnavailable, reply.error());

  auto decision = decodeDecision(*reply);
  if (!decision) return cancelBeforeEffect(ref, kCodeDecisionRejected, decision.error());
  if (decision->OperationRef != ref || !sameText(decision->AttemptNonce, nonce)) {
    return cancelBeforeEffect(ref, kCodeDecisionRejected, ErrDecisionCorrelation);
  }

  const base::WallTime decidedAt = d_.Now();
  const std::string& outcome = decision->Outcome;
  if (outcome == kOutcomeDenied) {
    // The person did deny: a code the service cannot record must not turn the
    // denial into a prompt shown again and again until the request expires.
    std::string code = decisionCode(*decision, kCodeUserDenied);
    if (!cspstartrequest::validCode(code)) code = std::string(kCodeUserDenied);
    return d_.Service->DenyLocal(ref, code, decidedAt);
  }
  if (outcome == kOutcomeExpired) {
    return d_.Service->CancelLocal(ref, decisionCode(*decision, kCodePromptExpired), decidedAt);
  }
  if (outcome == kOutcomeCancelled) {
    return d_.Service->CancelLocal(ref, decisionCode(*decision, kCodeUserCancelled), decidedAt);
  }

  const std::string& digest = decision->EffectiveDigest;
  auto approved =
      d_.Service->ApproveLocal(ref, nativeOptions(decision->EffectiveOptions), decidedAt);
  if (!approved) {
    abortBestEffort(ref, nonce, digest, kCodeAuthorizationChanged);
    return approved;
  }
  auto starting = d_.Service->MarkStartingLocal(ref, d_.Now());
  if (!starting) {
    abortBestEffort(ref, nonce, digest, kCodeRevalidationFailed);
    (void)d_.Service->CancelLocal(ref, kCodeRevalidationFailed, d_.Now());
    return starting;
  }
  return commit(ctx, ref, nonce, digest, std::move(*starting));
}

base::Result<cspstartapi::Record> Bridge::commit(const base::Context& ctx, std::string_view ref,
                                                 const std::string& nonce,
                                                 const std::string& digest,
                                                 cspstartapi::Record starting) {
  Commit c;
  c.OperationRef = std::string(ref);
  c.AttemptNonce = nonce;
  c.EffectiveDigest = digest;
  auto text = encode(c);
  if (!text) return outcomeUnknown(ref, text.error());

  // The prompt's bound no longer applies; the commit has its own, so that a
  // phone that never answers cannot hold the prompt loop for good.
  base::Result<std::string> reply;
  {
    auto bounded = base::WithTimeout(ctx, kCommitTimeout, *d_.Clock);
    reply = d_.Transport->DispatchControl(bounded.ctx, *text);
    bounded.cancel();
  }
  if (!reply) return outcomeUnknown(ref, reply.error());

  auto result = decodeCommitResult(*reply);
  if (!result) return outcomeUnknown(ref, result.error());
  if (result->OperationRef != ref || !sameText(result->AttemptNonce, nonce) ||
      !sameText(result->EffectiveDigest, digest)) {
    return outcomeUnknown(ref, ErrCommitCorrelation);
  }
  if (result->Accepted) return starting;

  const base::WallTime now = d_.Now();
  if (result->Code == kCodeDispatchOutcomeUnknown) {
    auto r = d_.Service->OutcomeUnknownLocal(ref, result->Code, now);
    if (!r) return r;
    return base::Fail(ErrStartOutcomeUnknown);
  }
  // A refusal whose code cannot be recorded is a reply we cannot trust: what
  // the phone did is unknown.
  if (!cspstartrequest::validCode(result->Code)) return outcomeUnknown(ref, ErrCommitResult);
  auto r = d_.Service->FailLocal(ref, result->Code, now);
  if (!r) return r;
  return base::Fail(ErrStartRejected);
}

}  // namespace cspstartbridge
