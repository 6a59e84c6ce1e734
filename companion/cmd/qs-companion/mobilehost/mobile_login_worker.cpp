#include "companion/cmd/qs-companion/mobilehost/mobile_login_worker.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/either_context.h"
#include "companion/cmd/qs-companion/mobilelane/lane_ids.h"
#include "companion/cmd/qs-companion/mobilelane/stream.h"
#include "companion/csploginruntime/runtime.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/maintenance_matchers.h"
#include "companion/cspwire/frame.h"

namespace mobilehost {
namespace {

constexpr std::chrono::hours kMaximumLoginWindow{8};

cspcompanionrecords::MaintenanceInstant instantOf(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::milliseconds(t.UnixMillis().value_or(0)));
}

// The window of the candidate holds at `now` and is at most 8 hours long.
bool windowHolds(base::WallTime now, const cspsessionhosts::CooperativeCandidateOverview& c) {
  if (now.IsZero() || now < base::WallTime::FromUnixMillis(0)) return false;
  if (c.AuthorizedAt.IsZero() || c.AuthorizationExpiry.IsZero()) return false;
  if (c.AuthorizedAt > now || !(c.AuthorizationExpiry > now)) return false;
  auto length = c.AuthorizationExpiry.Since(c.AuthorizedAt);
  return length && *length <= kMaximumLoginWindow;
}

bool candidateMatches(base::WallTime authorizedAt, base::WallTime authorizedUntil,
                      const cspsessionhosts::LoginConsentPrompt& prompt) {
  if (authorizedAt.IsZero() || authorizedUntil.IsZero()) return false;
  if (!cspsessionhosts::MaintenanceProductLoginCandidateMatches(
          instantOf(authorizedAt), instantOf(authorizedUntil), prompt.Candidate)) {
    return false;
  }
  return !prompt.Cooperative || cspsessionhosts::MaintenanceProductCooperativePromptMatches(
                                    prompt.Cooperative, prompt.Candidate);
}

std::tuple<bool, base::Error> selectAfterAllow(bool allow,
                                               const cspsessionhosts::LoginConsentPrompt& prompt) {
  if (allow && prompt.Access) {
    if (base::Error err = prompt.Access->Select(true, "none")) return {false, err};
  }
  return {allow, base::Error()};
}

bool loginKeepsWorker(const base::Context& ctx, const base::Error& err) {
  if (!err) return true;
  if (base::Is(err, csploginruntime::ErrStatus2NormalRetryRequired) ||
      base::Is(err, csploginruntime::ErrLocalLoginConsentRejected)) {
    return true;
  }
  return !ctx.Done() && (base::Is(err, cspwire::ErrFrameHeaderUnavailable) ||
                         base::Is(err, cspwire::ErrFrameHeaderTruncated));
}

}  // namespace

std::tuple<bool, base::Error> requestMobileProductLoginConsent(
    const base::Context& ctx, const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    base::WallTime authorizedAt, base::WallTime authorizedUntil,
    const cspsessionhosts::LoginConsentPrompt& prompt) {
  if (ctx.Done() || !lane || !candidateMatches(authorizedAt, authorizedUntil, prompt)) {
    return {false, ErrMobileLoginProjection};
  }
  auto allow = lane->RequestLoginConsent(ctx, prompt);
  if (!allow) return {false, ErrMobileLoginDecision};
  return selectAfterAllow(*allow, prompt);
}

std::tuple<bool, base::Error> requestCurrentMobileProductLoginConsent(
    const base::Context& ctx, const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    base::WallTime now, const cspsessionhosts::LoginConsentPrompt& prompt) {
  if (!windowHolds(now, prompt.Candidate)) return {false, ErrMobileLoginWindow};
  return requestMobileProductLoginConsent(ctx, lane, prompt.Candidate.AuthorizedAt,
                                          prompt.Candidate.AuthorizationExpiry, prompt);
}

std::tuple<bool, base::Error> requestCurrentMobileProductHandoverLoginConsent(
    const base::Context& ctx, const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    base::WallTime now, std::string_view streamID,
    const cspsessionhosts::LoginConsentPrompt& prompt, std::string_view handoverAttempt) {
  if (!mobilelane::ValidLaneIdentifier(streamID) || !mobilelane::ValidLaneToken(handoverAttempt)) {
    return {false, ErrMobileHandoverBinding};
  }
  if (!windowHolds(now, prompt.Candidate) ||
      !candidateMatches(prompt.Candidate.AuthorizedAt, prompt.Candidate.AuthorizationExpiry,
                        prompt)) {
    return {false, ErrMobileHandoverProjection};
  }
  auto* handover = dynamic_cast<mobilelane::MobileHandoverConsentLane*>(lane.get());
  if (!handover) return {false, ErrMobileHandoverLane};
  auto allow = handover->RequestHandoverLoginConsent(ctx, streamID, handoverAttempt, prompt);
  if (!allow) return {false, allow.error()};
  return selectAfterAllow(*allow, prompt);
}

base::Error serveMobileProductLogins(
    const base::Context& ctx, const std::shared_ptr<mobileProductProcess>& process,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    std::function<base::Error()> ready, std::function<void()> disconnected) {
  if (!ready) return ErrMobileLoginReadinessUnavailable;
  for (;;) {
    auto accepted = lane->AcceptMobileLogin(ctx);
    if (!accepted) return base::Wrap(accepted.error(), ErrMobileLoginLaneFailed.Message());
    std::shared_ptr<cspcarrier::Conn> connection = *accepted;
    if (!connection) return ErrMobileLoginNoConnection;
    auto stream = std::dynamic_pointer_cast<mobilelane::mobileProductStream>(connection);

    cspsessionhosts::LocalLoginConsent consent =
        [ctx, process, lane, stream](const base::Context& consentCtx,
                                     const cspsessionhosts::LoginConsentPrompt& prompt) {
          base::WallTime now = process->currentTime();
          const base::EitherContext asked(consentCtx, ctx);
          if (stream && !stream->HandoverAttempt().empty()) {
            return requestCurrentMobileProductHandoverLoginConsent(
                asked.ctx(), lane, now, stream->ID(), prompt, stream->HandoverAttempt());
          }
          return requestCurrentMobileProductLoginConsent(asked.ctx(), lane, now, prompt);
        };
    // Called from within the login; read here once it has returned.
    struct readiness {
      std::mutex mu;
      bool called = false;
      bool ready = false;
    };
    auto state = std::make_shared<readiness>();
    auto readyOnce = [state, ready]() -> base::Error {
      {
        std::lock_guard lock(state->mu);
        if (state->called) return ErrMobileLoginReadinessRepeated;
        state->called = true;
      }
      base::Error err = ready();
      if (!err) {
        std::lock_guard lock(state->mu);
        state->ready = true;
      }
      return err;
    };

    base::Error err = process->runMobileLogin(ctx, connection, consent, readyOnce);
    (void)connection->Close();
    bool counted;
    {
      std::lock_guard lock(state->mu);
      counted = state->ready;
    }
    if (counted && disconnected) disconnected();
    if (!loginKeepsWorker(ctx, err)) return err;
  }
}

}  // namespace mobilehost
