// Public registry selection: the small JSON document that tells a product
// which public registry to use. The account service hands one out with a
// registry assignment, and an owner of the companion writes one for its own
// registry:
//
//   {"mode":"manufacturer","manifest_envelope":"<b64url>","bundle_envelope":"<b64url>"}
//   {"mode":"account_delegated","public_delegation":"<compact>",
//    "manifest_envelope":"<b64url>","bundle_envelope":"<b64url>"}
//
// The member set is exact per mode, every value a string, none null. The
// selection names no endpoint: its registry endpoint is always the first of
// the manifest body's registry endpoints. Verifying it yields a registry
// bootstrap (bootstrap_trust.h) or a time bootstrap (time_bootstrap.h).
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/time_bootstrap.h"

namespace cspconnectioninfo {

inline constexpr std::size_t kMaxRegistrySelectionBytes = 32768;
inline constexpr std::string_view kSelectionModeManufacturer = "manufacturer";
inline constexpr std::string_view kSelectionModeAccountDelegated = "account_delegated";

// A selection read without checking any signature.
struct parsedPublicRegistrySelection {
  std::string mode;
  std::string delegation;  // empty in manufacturer mode
  base::Bytes manifestEnvelope;
  base::Bytes bundleEnvelope;
  base::Bytes registryEndpointID;  // of the manifest body's first registry endpoint
};

// The strict JSON object (32768 bytes), the exact member set of its mode, both
// envelopes by delegationBytes (6272 bytes), the manifest envelope and body
// decoded exactly with at least one registry endpoint. Every refusal:
// cspidentity::ErrAccountAuthority.
base::Result<parsedPublicRegistrySelection> parsePublicRegistrySelection(base::ByteView document);

// The selection as a registry bootstrap at `now` (a missing or pre-epoch time:
// cspidentity::ErrAccountAuthority): the account-delegated verification, or
// the manufacturer one with the registry-discovery flag of the profile's role.
// Errors of the parser and of the verification unchanged.
base::Result<VerifiedRegistryBootstrapTrust> VerifyPublicRegistrySelectionAt(
    base::ByteView profile, base::ByteView document, base::WallTime now);

// The selection as a time bootstrap from the local clock `local`.
base::Result<VerifiedRegistryTimeBootstrap> VerifyPublicRegistrySelectionTimeBootstrapAt(
    base::ByteView profile, base::ByteView document, base::WallTime local);

}  // namespace cspconnectioninfo
