// The pair of observers that counts a product run's external Application
// connections in its connection lifecycle, so the exit policy also applies
// when the last of them ends. One pair per attempt: the admission generation
// is read when the pair is built, so a connection that authenticates after
// the local person parked (even if they resumed since) is refused.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/commandbase/exit_action_queue.h"

namespace commandbase {

struct externalLifecycleObservers {
  // Counts the connection: the run's error once its context ended, else
  // ErrClosedToNewConnections when admission is parked, ended or was parked
  // since the pair was built.
  std::function<base::Error()> connected;
  // One counted connection ended; an end or park action goes into the queue,
  // dropped when the run ends before there is room.
  std::function<void()> disconnected;
};

externalLifecycleObservers productExternalLifecycleObservers(
    const base::Context& run, std::shared_ptr<connectionLifecycle> lifecycle,
    std::shared_ptr<exitActionQueue> actions);

}  // namespace commandbase
