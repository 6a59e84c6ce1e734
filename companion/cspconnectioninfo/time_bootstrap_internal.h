// What the two halves of the time bootstrap's verification share: the
// making of a verified record, the validity window that the signed pieces
// narrow, and the unverified decoding that places an anchor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/bytes.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "companion/cspconnectioninfo/time_bootstrap.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {

// The one way to a non-empty time bootstrap.
struct timeBootstrapRecord {
  static VerifiedRegistryTimeBootstrap Make(VerifiedRegistryBootstrapTrust authority,
                                            std::uint64_t anchorMS) {
    VerifiedRegistryTimeBootstrap out;
    out.authority_ = std::move(authority);
    out.anchor_ = base::WallTime::FromUnixMillis(std::int64_t(anchorMS));
    return out;
  }
};

namespace internal {

// The span in which every piece folded in so far is valid.
struct Window {
  std::uint64_t lower = 0;
  std::uint64_t upper = std::numeric_limits<std::uint64_t>::max();
  void From(std::uint64_t v) { lower = std::max(lower, v); }
  void Until(std::uint64_t v) { upper = std::min(upper, v); }
};

// Whether a and b hold the same bytes (in constant time for equal sizes).
bool SameBytes(base::ByteView a, base::ByteView b);

// Folds in every bundle key named by the preferred key id; false when none is.
bool FoldPreferredKeys(const cspidentity::RegistryTrustBundle& bundle, Window& w);

template <typename T>
bool DecodeExact(base::ByteView bytes, T& out) {
  return !cspwire::UnmarshalExact(bytes, out);
}

// The signed pieces whose windows place an anchor, decoded exactly and not
// yet verified: both envelopes, both bodies and the update's bundle (1 to
// 4096 bytes).
struct UnverifiedMaterial {
  ServiceRoutingManifestBody manifest;
  RegistryBundleUpdateBody update;
  cspidentity::RegistryTrustBundle bundle;
};

std::optional<UnverifiedMaterial> DecodeMaterial(base::ByteView manifestBytes,
                                                 base::ByteView bundleBytes);

}  // namespace internal
}  // namespace cspconnectioninfo
