#include "companion/cmd/qs-companion/commandbase/external_lifecycle_observers.h"

namespace commandbase {

externalLifecycleObservers productExternalLifecycleObservers(
    const base::Context& run, std::shared_ptr<connectionLifecycle> lifecycle,
    std::shared_ptr<exitActionQueue> actions) {
  const std::uint64_t generation = lifecycle ? lifecycle->admissionGeneration() : 0;
  externalLifecycleObservers pair;
  pair.connected = [run, lifecycle, generation]() -> base::Error {
    if (run.Done()) return run.Err();
    if (!lifecycle) return ErrLifecycleUnavailable;
    return lifecycle->connectedInGeneration(nullptr, generation);
  };
  pair.disconnected = [run, lifecycle, actions] {
    if (!lifecycle) return;
    auto action = lifecycle->disconnected();
    if (!action || *action == connectionExitAction::kNone || !actions) return;
    (void)actions->Put(run, *action);
  };
  return pair;
}

}  // namespace commandbase
