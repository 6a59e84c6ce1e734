// The local consents of a Mobile LAN listener: join and login are asked on
// standard error within the listener's window, against the verified native
// package.
#pragma once

#include "base/context.h"
#include "base/wall_time.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace nativepackage {
struct VerifiedProductNativePackage;
}  // namespace nativepackage

namespace mobilehost {

// Asks a Join locally for the window [windowStart, windowEnd]; keeps a copy
// of `package`.
cspsessionhosts::LocalJoinConsent mobileLANJoinConsent(
    base::WallTime windowStart, base::WallTime windowEnd,
    const nativepackage::VerifiedProductNativePackage& package);

// Asks a Login locally for the window; the prompt ends with either its own
// context or `listenerCtx`. Keeps a copy of `package`.
cspsessionhosts::LocalLoginConsent mobileLANLoginConsent(
    base::Context listenerCtx, base::WallTime windowStart, base::WallTime windowEnd,
    const nativepackage::VerifiedProductNativePackage& package);

}  // namespace mobilehost
