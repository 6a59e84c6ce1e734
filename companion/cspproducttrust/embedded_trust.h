// Embedded product trust: the product trust a companion build carries as
// constants (its artifact trust profile, build identity, channel and the
// signed material of its registry service), checked on every use and turned
// into verified records.
//
//   const auto& c = BuildProductTrust();
//   auto profile = VerifyEmbedded(c.Profile, c.BuildID, c.Channel, "qs-companion");
//   auto registry = VerifyRegistryService(c.Profile, c.BuildID, c.Channel, "qs-companion",
//                                         c.ManifestEnvelope, c.BundleEnvelope,
//                                         c.RegistryEndpointID, now);
//
// The constants are compiled in from the trust file the build was configured
// with (QS_PRODUCT_TRUST_FILE), or in a test build (QS_TEST_TRUST) from the
// generated "test" channel set, never read at run time. Nothing is kept between calls:
// each call decodes and verifies anew, and every decoded byte string is
// overwritten with zeros before the call returns, on every path; only a
// returned verified record holds its own copy. Pure functions, safe from any
// task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/time_bootstrap.h"

namespace cspproducttrust {

inline constexpr std::size_t kMaxEmbeddedValueBytes = 65536;

inline const base::FixedError ErrEmbeddedUnavailable{"embedded product trust unavailable"};
inline const base::FixedError ErrEmbeddedValue{"embedded product trust value rejected"};
inline const base::FixedError ErrEmbeddedBuildIdentity{"embedded product build identity rejected"};
inline const base::FixedError ErrEmbeddedTrust{"embedded product trust rejected"};
inline const base::FixedError ErrEmbeddedRegistryService{"embedded Registry service unavailable"};
inline const base::FixedError ErrEmbeddedRegistryEndpoint{"embedded Registry endpoint rejected"};

// The build's eight constants: unpadded base64url texts, and the channel word.
struct EmbeddedProductValues {
  std::string_view Profile;                // the encoded ArtifactTrustProfile
  std::string_view BuildID;                // 32 bytes (43 characters)
  std::string_view Channel;                // "test" or "production"
  std::string_view ManifestEnvelope;       // the encoded ServiceRoutingManifestEnvelope
  std::string_view BundleEnvelope;         // the encoded RegistryBundleUpdateEnvelope
  std::string_view RegistryEndpointID;     // 32 bytes
  std::string_view ReleaseClaim;           // the encoded product release claim envelope
  std::string_view ReleaseManifestSHA256;  // 32 bytes: the claim's artifact manifest digest
  // The trust factory's test set of a QS_TEST_TRUST build: signed with keys
  // anyone can recreate, so never a release.
  bool TestTrust = false;
};

// The values compiled into this build.
const EmbeddedProductValues& BuildProductTrust();

// The build id as the program shows it (version output, logs): the build
// identity text, followed in a test-trust build by kTestTrustNotice.
inline constexpr std::string_view kTestTrustNotice =
    " (carries test trust: publicly signable, not for release)";
std::string BuildIDText(const EmbeddedProductValues& values);

// The verified profile of the embedded values, in order: the channel word
// exactly "test" or "production" (ErrEmbeddedUnavailable); the profile text
// (ErrEmbeddedValue); the build identity exactly 32 bytes
// (ErrEmbeddedBuildIdentity); the profile decoded exactly with `role`,
// `channel` and that build identity (constant time), then valid in full
// (ErrEmbeddedTrust).
base::Result<cspconnectioninfo::VerifiedArtifactProfile> VerifyEmbedded(std::string_view profile,
                                                                        std::string_view buildID,
                                                                        std::string_view channel,
                                                                        std::string_view role);

// The embedded registry service bootstrap at `now`: VerifyEmbedded and a time
// not before the epoch (ErrEmbeddedRegistryService, hiding the cause); the
// envelope texts (ErrEmbeddedValue); the endpoint id exactly 32 bytes
// (ErrEmbeddedRegistryEndpoint); then VerifyRegistryServiceArtifactsAt, its
// errors unchanged.
base::Result<cspconnectioninfo::VerifiedRegistryBootstrapTrust> VerifyRegistryService(
    std::string_view profile, std::string_view buildID, std::string_view channel,
    std::string_view role, std::string_view manifestEnvelope, std::string_view bundleEnvelope,
    std::string_view registryEndpointID, base::WallTime now);

// The embedded registry time bootstrap from the local clock: VerifyEmbedded
// (its errors unchanged), the texts as above, then the time bootstrap of a
// registry-discovery role or of the registry service (errors unchanged; the
// time is checked there).
base::Result<cspconnectioninfo::VerifiedRegistryTimeBootstrap> VerifyRegistryTimeBootstrap(
    std::string_view profile, std::string_view buildID, std::string_view channel,
    std::string_view role, std::string_view manifestEnvelope, std::string_view bundleEnvelope,
    std::string_view registryEndpointID, base::WallTime local);

}  // namespace cspproducttrust
