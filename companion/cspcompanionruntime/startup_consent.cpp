#include "companion/cspcompanionruntime/startup_consent.h"

#include <utility>

namespace cspcompanionruntime {

LocalJoinConsent startupJoinConsent(std::shared_ptr<StartupAttempt> attempt,
                                    LocalJoinConsent consent) {
  if (!attempt || !consent) return consent;
  return [attempt = std::move(attempt), consent = std::move(consent)](
             const base::Context& ctx, const JoinConsentPrompt& prompt) {
    attempt->SetPhase(kStartupPhaseConsent);
    auto result = consent(ctx, prompt);
    attempt->SetPhase(kStartupPhaseClassified);
    return result;
  };
}

LocalLoginConsent startupLoginConsent(std::shared_ptr<StartupAttempt> attempt,
                                      LocalLoginConsent consent) {
  if (!attempt || !consent) return consent;
  return [attempt = std::move(attempt), consent = std::move(consent)](
             const base::Context& ctx, const LoginConsentPrompt& prompt) {
    attempt->SetPhase(kStartupPhaseConsent);
    auto result = consent(ctx, prompt);
    attempt->SetPhase(kStartupPhaseLogin);
    return result;
  };
}

}  // namespace cspcompanionruntime
