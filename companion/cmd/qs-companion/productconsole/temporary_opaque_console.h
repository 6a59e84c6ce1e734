// The temporary OPAQUE console: what "console" runs with a runtime manifest
// after the identity lines. The person picks a route, the session starts
// (temporary_opaque_session.h), the agent guide is printed once the target
// publishes it, and three letter commands follow (C reprints the guide, V
// shows direct access, Q stops) until Q, the target's end or a signal.
//
// Every console read goes through the command's one 4096-byte LineReader.
// The default relay endpoint offered is a build setting
// (QS_DEFAULT_TEMPORARY_RELAY), a name under the reserved ".invalid" domain
// unless the build names a real relay.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/commandbase/console_io.h"

namespace commandbase {
class runningCompanion;
}  // namespace commandbase

namespace productconsole {

inline const base::FixedError ErrTemporaryRouteSelection{
    "temporary OPAQUE route selection rejected"};
inline const base::FixedError ErrTemporaryGuideMissing{
    "temporary OPAQUE target stopped before publishing its guide"};
inline const base::FixedError ErrTemporaryGuideTimeout{
    "temporary OPAQUE connection guide timed out"};
inline const base::FixedError ErrTemporaryTargetStopped{"temporary OPAQUE target stopped"};
inline const base::FixedError ErrTemporaryGuideGone{
    "temporary OPAQUE connection guide is no longer available"};

// The relay host:port offered in the prompt's brackets.
std::string_view defaultTemporaryRelay();

struct temporaryOPAQUEConsoleRequest {
  std::string routeMode, relayAddress, lanAddress;
  bool goAhead = false;
};

// The menu and prompts; Q returns without go-ahead. Errors: the read's,
// ErrTemporaryRouteSelection, validateTemporaryOPAQUEStart's.
base::Result<temporaryOPAQUEConsoleRequest> readTemporaryOPAQUEConsoleRequest(
    commandbase::LineReader& reader, std::ostream& out);

// The request, then the session until Q, a signal (SIGINT/SIGTERM: no error)
// or the target's end.
base::Error runTemporaryOPAQUEConsole(commandbase::LineReader& reader, std::ostream& out,
                                      const commandbase::runningCompanion& running,
                                      std::string_view manifestPath);

// One session: started, the guide awaited (30 s, looked at every 100 ms),
// printed, then the command loop. `signal` ends when a signal arrives. The
// session is closed, and its clean-up waited for, on every way out.
base::Error runTemporaryOPAQUEConsoleSession(commandbase::LineReader& reader, std::ostream& out,
                                             const commandbase::runningCompanion& running,
                                             std::string_view manifestPath,
                                             const base::Context& signal,
                                             const temporaryOPAQUEConsoleRequest& request);

}  // namespace productconsole
