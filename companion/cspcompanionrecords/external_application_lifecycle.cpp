#include "companion/cspcompanionrecords/external_application_lifecycle.h"

#include <memory>
#include <mutex>

namespace cspcompanionrecords {

base::Result<ExternalApplicationLifecycle> pairedExternalApplicationLifecycle(
    std::function<base::Error()> authenticated, std::function<void()> disconnected) {
  if (!authenticated || !disconnected) return base::Fail(ErrExternalLifecycleObserversRequired);
  return ExternalApplicationLifecycle{std::move(authenticated), std::move(disconnected)};
}

base::Error observeExternalApplication(
    const ExternalApplicationLifecycle& observers,
    const std::function<base::Error(const ExternalAuthentication&)>& run) {
  const bool authenticated = static_cast<bool>(observers.externalAuthenticated);
  const bool disconnected = static_cast<bool>(observers.externalDisconnected);
  if (!run || authenticated != disconnected) return ErrExternalLifecycleUnavailable;
  if (!authenticated) return run([] { return base::Error(); });

  // The once-guard: every caller waits for the one observer call and gets
  // its result.
  struct once {
    std::once_flag flag;
    base::Error result;
    bool succeeded = false;
  };
  auto guard = std::make_shared<once>();
  const ExternalAuthentication callback = [guard, observe = observers.externalAuthenticated] {
    std::call_once(guard->flag, [&] {
      guard->result = observe();
      guard->succeeded = !guard->result;
    });
    return guard->result;
  };
  base::Error result = run(callback);
  // Waits for a call still in progress; one made only after run returned is
  // refused, as that connection is no longer run's.
  std::call_once(guard->flag, [&] { guard->result = ErrExternalLifecycleUnavailable; });
  if (guard->succeeded) observers.externalDisconnected();
  return result;
}

}  // namespace cspcompanionrecords
