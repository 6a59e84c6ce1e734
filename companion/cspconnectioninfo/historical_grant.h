// The controller service grant carried by an account presentation, checked as
// it stood when the presentation was issued.
//
// A presentation lives up to 31 days, a service grant at most 900 seconds, so
// by the time a card is shown the grant has usually expired. This check asks
// only whether, at the given moment, the account service had granted the
// rendezvous of the controller the presentation describes. The admission
// proof cannot be checked after the fact: its digest is taken from the grant
// itself, so this is no admission check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspidentity/account_authority.h"

namespace cspconnectioninfo {

// The controller as the presentation states it.
struct HistoricalController {
  std::string PrincipalIssuer;
  std::string Subject;
  std::string InstanceJKT;
  std::string ContextKind;  // "private" or "company"
  std::string ContextID;
  std::array<std::uint8_t, 32> HolderPublicKey{};
  std::string ProductRole;
  std::string TrustScope;  // unpadded base64url of the scope identifier
  std::uint64_t ValidUntilS = 0;
};

// True with no error when the grant (1 to 8192 bytes) was current at atMS
// (1 to 2^63 - 1) under `policy`, the sealed bootstrap was current then, every
// grant rule holds for an admission of "rendezvous_controller" by the holder
// key with the grant's own proof digest, and the grant names the same
// principal, context, trust scope, expiry and endpoint key as `controller`.
// Otherwise false with ErrAccountAuthority; no other answer exists.
std::pair<bool, base::Error> VerifyHistoricalControllerForDisplay(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view grant,
    std::uint64_t atMS, const VerifiedRegistryBootstrapTrust& bootstrap,
    const HistoricalController& controller);

}  // namespace cspconnectioninfo
