// The grant and presentation rules under the narrow GrantBootstrap view.
//
// Package-internal: included by this package's own sources, which implement
// the public checks through these forms, and by test code (through
// testkit/fake_grant_bootstrap.h), which runs the rules under a stand-in
// bootstrap. The public headers (service_grant.h, installation_grant.h,
// historical_grant.h, account_presentation.h) offer only the forms that take
// the sealed VerifiedRegistryBootstrapTrust, so outside tests no bootstrap but
// a verified one (GrantBootstrapOf) ever stands under a grant.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/account_presentation.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspconnectioninfo/historical_grant.h"
#include "companion/cspconnectioninfo/installation_grant.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspidentity/account_document.h"
#include "companion/csppresentation/package.h"

namespace cspconnectioninfo {

// Verifies `compact` under `policy` (the caller's packaged account policy) at
// `now` against `bootstrap` and `binding`: the binding first (before any
// signature), then the bootstrap at now, the document (type, audience = the
// bootstrap root's audience), the 25 members and every grant rule. On success
// RequireAdmissionAt(binding, now) has passed. ErrAccountAuthority otherwise.
base::Result<VerifiedAccountServiceGrant> VerifyAccountServiceGrantAt(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    GrantBootstrapRef bootstrap, const AccountServiceAdmissionBinding& binding, base::WallTime now);

struct ServiceGrantIdentity {
  accountServiceGrantClaims claims;
  std::string contextKind;
  std::string contextID;
  std::array<std::uint8_t, 32> assignmentHash{};
};

// Every grant rule that depends on the payload, the bootstrap and the binding
// (not the document's own signature and times, which VerifyAccountDocument
// checked). ErrAccountAuthority.
base::Result<ServiceGrantIdentity> serviceGrantIdentity(
    const cspidentity::VerifiedAccountDocument& document, const GrantBootstrap& bootstrap,
    const AccountServiceAdmissionBinding& binding);

// Verifies `compact` at `now` against a manufacturer `bootstrap` and
// `binding`; an account-delegated bootstrap is refused at once, an invalid
// binding before any signature. ErrAccountAuthority.
base::Result<VerifiedInstallationServiceGrant> VerifyInstallationServiceGrantAt(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    GrantBootstrapRef bootstrap, const InstallationServiceAdmissionBinding& binding,
    base::WallTime now);

// True with no error when the grant (1 to 8192 bytes) was current at atMS
// (1 to 2^63 - 1) under `policy`, the bootstrap was current then, every grant
// rule holds for an admission of "rendezvous_controller" by the holder key
// with the grant's own proof digest, and the grant names the same principal,
// context, trust scope, expiry and endpoint key as `controller`. Otherwise
// false with ErrAccountAuthority; no other answer exists.
std::pair<bool, base::Error> VerifyHistoricalControllerForDisplay(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view grant,
    std::uint64_t atMS, const GrantBootstrap& bootstrap, const HistoricalController& controller);

// Verifies `package` under `policy` for the controller whose key is
// `holderKey`, with the current time bounded by lower and upper (the caller's
// earliest and latest trusted registry time): current at both. The controller
// grant is checked against `bootstrap` as it stood at the presentation's
// "iat". ErrPresentation for every refusal.
base::Result<VerifiedAccountPresentation> VerifyAccountPresentationAt(
    const cspidentity::AccountVerificationPolicy& policy, const csppresentation::Package& package,
    const GrantBootstrap& bootstrap, const std::array<std::uint8_t, 32>& holderKey,
    base::WallTime lower, base::WallTime upper);

}  // namespace cspconnectioninfo
