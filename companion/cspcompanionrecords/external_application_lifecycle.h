// The observers a product run configuration may carry for an externally set
// up Application connection: one called when it has authenticated, one when
// it has gone. Both or neither; the run is wrapped so that the pair is always
// called correctly: the disconnected observer only after a successful
// authenticated observer, and each at most once.
#pragma once

#include <functional>

#include "base/error.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrExternalLifecycleObserversRequired{
    "paired external Application lifecycle observers required"};
inline const base::FixedError ErrExternalLifecycleUnavailable{
    "external Application lifecycle unavailable"};

struct ExternalApplicationLifecycle {
  std::function<base::Error()> externalAuthenticated;
  std::function<void()> externalDisconnected;
};

// The pair; ErrExternalLifecycleObserversRequired unless both are given.
base::Result<ExternalApplicationLifecycle> pairedExternalApplicationLifecycle(
    std::function<base::Error()> authenticated, std::function<void()> disconnected);

// What a run is handed: called when the connection has authenticated, from
// any task and any number of times; the observer runs on the first call only
// and every call returns its one result.
using ExternalAuthentication = std::function<base::Error()>;

// Calls `run` with the authentication callback and returns run's result;
// after run returns, the disconnected observer runs exactly when the
// authentication succeeded. Without observers the callback does nothing and
// succeeds. ErrExternalLifecycleUnavailable, before anything runs, without a
// run or with exactly one observer.
base::Error observeExternalApplication(
    const ExternalApplicationLifecycle& observers,
    const std::function<base::Error(const ExternalAuthentication&)>& run);

}  // namespace cspcompanionrecords
