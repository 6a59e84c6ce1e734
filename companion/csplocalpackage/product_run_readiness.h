// The readiness step of a product connection run (product_connection_run.cpp).
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/startup_progress.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace csplocalpackage {

// The product run's readiness step, called by the Login host once the
// post-join Login's channel is ready: `mark` (the connection marked ready)
// runs through the attempt's Publish (directly without an attempt;
// base::ErrCanceled without running it once the attempt was stopped or
// finished), or, when `hook` is set, the hook is called with `useCtx` and
// that publish step instead. Its error is returned; otherwise `ready`'s
// result (none when empty).
base::Error productRunReadiness(const std::shared_ptr<cspcompanionrecords::StartupAttempt>& attempt,
                                const cspsessionhosts::LocalAccountReadyHook& hook,
                                const base::Context& useCtx,
                                const std::function<base::Error()>& mark,
                                const std::function<base::Error()>& ready);

}  // namespace csplocalpackage
