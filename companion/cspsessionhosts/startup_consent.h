// The start-up progress around a product run's local consents (the cancel
// latch of a pending registry setup has a header of its own).
//
// A product run sets its start-up attempt to phase 2 once a controller's
// connection is classified and wraps its Join consent with
// startupJoinConsent; after a successful Join it sets phase 4 and wraps its
// Login consent with startupLoginConsent. During either prompt the attempt is
// in phase 3, in which the start-up display stays hidden. The adapters run on
// the consent caller's task; the attempt guards its own phase.
#pragma once

#include <functional>
#include <memory>

#include "companion/cspcompanionrecords/pending_setup_cancel.h"
#include "companion/cspcompanionrecords/startup_progress.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace cspsessionhosts {

// Without an attempt (or without a consent), `consent` itself. Otherwise a
// consent that sets phase 3, calls `consent` with the same context and
// prompt, sets phase 2 whatever its outcome and returns its results unchanged.
LocalJoinConsent startupJoinConsent(std::shared_ptr<cspcompanionrecords::StartupAttempt> attempt,
                                    LocalJoinConsent consent);

// The same for a Login: phase 3 during the call, phase 4 after it.
LocalLoginConsent startupLoginConsent(std::shared_ptr<cspcompanionrecords::StartupAttempt> attempt,
                                      LocalLoginConsent consent);

}  // namespace cspsessionhosts
