// decideLogin: one Login's local decision over the login host's state, the
// consent the login host bindings give a Login (login_host_bindings.h's steps;
// within the package, not part of its interface).
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace cspcarrier {
class Conn;
}  // namespace cspcarrier

namespace csploginflow {
struct OfferSummary;
}  // namespace csploginflow

namespace cspcompanionruntime {

class LoginApplicationHost;
class LoginHostMaintenance;

// (allowed, error) for `offer`: the join approval, local access or
// maintenance continuation that admits it, or the answer of `prompt` (asked
// under `ctx`, with `connection` reading ahead when it can); what is chosen
// is remembered. `clock` may be empty (the system wall clock).
std::pair<bool, base::Error> decideLogin(LoginApplicationHost& host,
                                         const cspsessionhosts::LocalLoginConsent& prompt,
                                         const std::function<base::WallTime()>& clock,
                                         const base::Context& ctx, cspcarrier::Conn* connection,
                                         LoginHostMaintenance& maintenance,
                                         const csploginflow::OfferSummary& offer);

}  // namespace cspcompanionruntime
