// What the lazy native caller's parts (caller.cpp: configuration,
// forwarding, bulk roots and shutdown; caller_session.cpp: the session's
// workspace, document, first use and epochs) share: the epoch record and the
// identifier check.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"

namespace nativesession {

namespace caller_internal {

bool ValidID(std::string_view s);

}  // namespace caller_internal

struct lazyProductNativeCaller::epoch {
  base::Context ctx;
  std::function<void()> cancel;
  bool ownedJobs = false;
  std::shared_ptr<ProductNativeDispatcher> dispatcher;
  base::Signal done;
  std::mutex mu;
  base::Error err;  // under mu, set before done

  base::Error result() {
    std::lock_guard lock(mu);
    return err;
  }
};

}  // namespace nativesession
