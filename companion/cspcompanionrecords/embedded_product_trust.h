// The product trust this build carries, put to use by the package: the
// packaged registry's time client and installation authority, the service
// authority with which the companion produces connection information, and
// this build's verified product release with the keys that checked it.
//
//   auto release = PackagedProductRelease(base::SystemWallClock().Now());
//   if (!release) return release.error();
//   ... release->Release.Release() ...
//   clearProductKeys(release->Keys);
//
// Every function is a pure function of the eight embedded values (read
// through embeddedProductValues()), the time passed in and the binding passed
// in: each call decodes and checks anew, and every decoded buffer and key
// list is wiped on every way out. Only the Ed25519 signatures of the embedded
// values are checked once per process for their exact bytes
// (base/ed25519_once.h), so another set of values is verified afresh; those
// signed bytes, public build constants, stay kept unwiped for the process.
// Every validity window is checked at the time passed to each call. A time "counts" when
// it is set and not before the Unix epoch; the wall time taken here is the
// system's Unix time only. Errors of the trust documents and of the registry
// time client that are not listed pass unchanged. Safe on any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspconnectioninfo/time_bootstrap.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspproducttrust/embedded_trust.h"
#include "companion/cspregistryv2/public_time_client.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrEmbeddedProducerValue{
    "embedded Companion producer value rejected"};
inline const base::FixedError ErrEmbeddedPackageTrust{
    "embedded Companion package trust unavailable"};
inline const base::FixedError ErrEmbeddedReleaseManifest{
    "embedded Companion release manifest rejected"};
inline const base::FixedError ErrEmbeddedReleaseAuthority{
    "embedded Companion release authority unavailable"};
inline const base::FixedError ErrEmbeddedProductRelease{
    "embedded Companion product release rejected"};
// The customer runtime's own value (callers compare identity).
inline const base::Error& ErrPackagedCustomerRuntimeAuthority = ErrRuntimeAuthorityUnavailable;
inline const base::FixedError ErrEmbeddedProducerAuthority{
    "embedded Companion producer authority rejected"};
inline const base::FixedError ErrEmbeddedServiceRealm{"embedded Companion service realm rejected"};
inline const base::FixedError ErrEmbeddedServiceAuthority{
    "embedded Companion service authority unavailable"};

inline constexpr std::string_view kEmbeddedProductRole = "qs-companion";

// The embedded values in force: the build's own. Tests that link
// cspcompanionruntime_testing may put another set in force for a scope
// (testing/embedded_product_values.h).
const cspproducttrust::EmbeddedProductValues& embeddedProductValues();

// Strict unpadded base64url of 1 to `maxBytes` bytes. An empty text, a
// `maxBytes` of 0 or a text longer than the unpadded length of `maxBytes`
// bytes is refused before decoding; "=", foreign characters and non-zero
// trailing bits are refused. Errors: ErrEmbeddedProducerValue.
base::Result<base::SecretBytes> decodeEmbeddedProducerValue(std::string_view text,
                                                            std::size_t maxBytes);

// This build's verified release and the release keys (the profile's update
// root keys valid at the time) that checked it. The receiver owns Keys and
// wipes them (clearProductKeys) as soon as it is done.
struct ProductReleaseAuthority {
  std::vector<base::Bytes> Keys;
  cspproductrelease::Verified Release;
};

// Wipes every key of the list in place.
void clearProductKeys(std::vector<base::Bytes>& keys);

// The embedded release at `now`: the embedded profile verified for
// "qs-companion" (any failure: ErrEmbeddedPackageTrust); the claim decoded
// (at most 8192 bytes, ErrEmbeddedProducerValue); the manifest digest exactly
// 32 bytes (ErrEmbeddedReleaseManifest); then verifyProducerPackageRelease.
base::Result<ProductReleaseAuthority> PackagedProductRelease(base::WallTime now);

// The claim under the verified profile's release keys at `now`: the profile's
// role exactly "qs-companion" and a time that counts
// (ErrEmbeddedReleaseAuthority); the key list of the profile at now (its
// error unchanged, before any signature is checked); exactly one key
// verifying the claim for "qs-companion" with `manifestSHA256`
// (ErrEmbeddedProductRelease, the keys wiped).
base::Result<ProductReleaseAuthority> verifyProducerPackageRelease(
    const cspconnectioninfo::VerifiedArtifactProfile& profile, base::ByteView claim,
    base::WallTime now, base::ByteView manifestSHA256);

// The packaged registry's time client, its time bootstrap verified at `now`
// (errors unchanged). PackagedRegistryTimeClient reads the wall clock.
base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>> packagedRegistryTimeClientAt(
    base::WallTime now);
base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>> PackagedRegistryTimeClient();

// The registry-time bootstrap of installation admission, verified at the
// wall clock's time, with the earliest NotAfterMS of the profile's update
// roots. Errors: the profile's and the bootstrap's unchanged;
// ErrPackagedCustomerRuntimeAuthority for a profile that does not decode, has
// no roots or an earliest expiry of 0.
struct InstallationAuthority {
  std::uint64_t EarliestRootExpiryMS = 0;
  cspconnectioninfo::VerifiedRegistryTimeBootstrap Bootstrap;
};
base::Result<InstallationAuthority> packagedInstallationAuthority();

// The embedded registry service verified at `now` (errors unchanged).
base::Result<cspconnectioninfo::VerifiedRegistryBootstrapTrust> verifyEmbeddedTimeAuthority(
    base::WallTime now);

// The service authority under which `companion` produces connection
// information: a time that counts, a valid binding of kind "companion" and a
// channel "production" or "test", all before any document is verified
// (ErrEmbeddedProducerAuthority); the registry service at now (a registry
// time or clock validity error as itself, anything else
// ErrEmbeddedProducerAuthority); the manifest's realm equal to the binding's
// (ErrEmbeddedServiceRealm).
base::Result<cspconnectioninfo::VerifiedRegistryBootstrapTrust> verifyEmbeddedProducerAuthority(
    const cspproducttrust::EmbeddedProductValues& values, base::WallTime now,
    const cspidentity::Binding& companion);
base::Result<cspconnectioninfo::VerifiedRegistryBootstrapTrust> loadEmbeddedProducerTrust(
    base::WallTime now, const cspidentity::Binding& companion);

// This build's release for a producer: `trust` of role "qs-companion" and
// current at `now` (ErrEmbeddedServiceAuthority), then PackagedProductRelease
// at now with its keys wiped at once (its error unchanged).
base::Result<cspproductrelease::Verified> loadEmbeddedProducerRelease(
    base::WallTime now, const cspconnectioninfo::VerifiedProducerTrust& trust);

// What the package's installation grant services answer: the embedded
// release's envelope verified at `at` (the keys wiped at once), and the
// earliest update-root expiry of packagedInstallationAuthority. Errors
// unchanged.
base::Result<base::Bytes> packagedReleaseEncoding(base::WallTime at);
base::Result<std::uint64_t> packagedReleaseAuthorityExpiryMS();

}  // namespace cspcompanionrecords
