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

bool pendingSetupCancel::install(std::function<void()> fn) {
  bool wasStopped;
  {
    std::lock_guard lock(mu);
    wasStopped = stopped;
    if (!wasStopped) cancel = std::move(fn);
  }
  if (wasStopped && fn) fn();
  return !wasStopped;
}

void pendingSetupCancel::stop() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    stopped = true;
    fn = std::exchange(cancel, nullptr);
  }
  if (fn) fn();
}

bool pendingSetupCancel::isStopped() const {
  std::lock_guard lock(mu);
  return stopped;
}

}  // namespace cspcompanionruntime
