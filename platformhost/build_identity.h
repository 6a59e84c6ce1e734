// The companion build identity a Mobile session hands its core, read from the
// packaged runtime manifest.
#pragma once

#include <functional>
#include <string>

#include "base/classic_json.h"
#include "base/error.h"

namespace platformhost {

inline const base::FixedError ErrManifestUnavailable{"canonical Companion manifest is unavailable"};
inline const base::FixedError ErrBuildIdentityInvalid{
    "canonical Companion build identity is invalid"};

inline constexpr std::size_t kManifestMinBytes = 32;
inline constexpr std::size_t kManifestMaxBytes = 4194304;

struct CompanionBuild {
  // {"artifact_delivery","artifact_set","channel","product_realm","source_sha"}
  base::ClassicObject identity;
  // The manifest names a product trust: the core also gets the Mobile product
  // host's inputs.
  bool productTrust = false;
  // The manifest's "product_realm" (empty without product trust).
  std::string realm;
};

// Reads the manifest at `manifestPath` (bounded read, 32 bytes to 4 MiB; any
// read failure is ErrManifestUnavailable) and checks "format",
// "source_commit", "product_public_trust_sha256" and "product_realm", looked
// up ignoring case (ErrBuildIdentityInvalid on a broken rule, a non-object or
// a member of the wrong type). `artifactDelivery` must be "embedded" or
// "development_override". "artifact_set" is the SHA-256 of the bytes read.
// `hook` runs inside the bounded read, between its opening checks and the read.
base::Result<CompanionBuild> companionBuildIdentity(const std::string& manifestPath,
                                                    const std::string& artifactDelivery,
                                                    const std::function<void()>& hook = {});

}  // namespace platformhost
