// For tests only: the opener's wait as a parameter, and a wait for the reaper.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace accountsignin::browser_testing {

// openSystemBrowser, waiting at most `wait` for the opener to exit.
base::Error openSystemBrowserWithin(std::string_view authorizationEndpoint, std::string_view url,
                                    const std::string& program, base::Duration wait);

// No error once the opener `pid` has been reaped; ctx.Err() if ctx ends first.
base::Error awaitOpenerReaped(pid_t pid, const base::Context& ctx);

}  // namespace accountsignin::browser_testing
