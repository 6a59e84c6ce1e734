#include "companion/cspsessionhosts/startup_consent.h"

#include <utility>

namespace cspsessionhosts {

LocalJoinConsent startupJoinConsent(std::shared_ptr<cspcompanionrecords::StartupAttempt> attempt,
                                    LocalJoinConsent consent) {
  if (!attempt || !consent) return consent;
  return [attempt = std::move(attempt), consent = std::move(consent)](
             const base::Context& ctx, const JoinConsentPrompt& prompt) {
    attempt->SetPhase(cspcompanionrecords::kStartupPhaseConsent);
    auto result = consent(ctx, prompt);
    attempt->SetPhase(cspcompanionrecords::kStartupPhaseClassified);
    return result;
  };
}

LocalLoginConsent startupLoginConsent(std::shared_ptr<cspcompanionrecords::StartupAttempt> attempt,
                                      LocalLoginConsent consent) {
  if (!attempt || !consent) return consent;
  return [attempt = std::move(attempt), consent = std::move(consent)](
             const base::Context& ctx, const LoginConsentPrompt& prompt) {
    attempt->SetPhase(cspcompanionrecords::kStartupPhaseConsent);
    auto result = consent(ctx, prompt);
    attempt->SetPhase(cspcompanionrecords::kStartupPhaseLogin);
    return result;
  };
}

}  // namespace cspsessionhosts
