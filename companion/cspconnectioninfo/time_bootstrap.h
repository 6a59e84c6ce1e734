// Registry time bootstrap: how a product verifies its registry material on
// first start, before it holds any authenticated time. The local clock is only
// a hint: the interval in which every signed piece is valid is gathered from
// the pieces themselves, the local clock is moved into it (at least 4 s before
// its end) and the result, the anchor, is the time at which everything is
// verified. The local clock must lie within 24 h of the anchor.
//
//   auto boot = VerifyRegistryServiceTimeBootstrapArtifactsAt(profile, manifest, update,
//                                                            endpointID, localNow);
//   if (!boot) return boot.error();
//   auto authority = boot->TimeQueryAuthority();   // re-checked at the anchor
//   if (!authority) return authority.error();
//   timeClient.Start(authority->Authority, authority->Anchor);
//
// Nothing read from unverified material leaves this file: it only chooses the
// anchor, and the verification at the anchor reads everything again.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"

namespace cspconnectioninfo {

inline constexpr std::uint64_t kTimeAnchorMarginMS = 4000;
inline constexpr std::uint64_t kTimeAnchorMaxSkewMS = 86400000;

inline const base::FixedError ErrTimeBootstrapMaterial{"Registry time bootstrap material rejected"};
inline const base::FixedError ErrTimeBootstrapValidity{"Registry time bootstrap validity rejected"};
inline const base::FixedError ErrTimeBootstrapClock{
    "Registry time bootstrap clock outside supported range"};
inline const base::FixedError ErrTimeBootstrapCertificate{
    "Registry time bootstrap certificate rejected"};
inline const base::FixedError ErrTimeBootstrapKey{"Registry time bootstrap key rejected"};
inline const base::FixedError ErrTimeBootstrapAccountAuthority{
    "Registry time bootstrap Account authority rejected"};
inline const base::FixedError ErrTimeBootstrapUnavailable{"Registry time bootstrap unavailable"};

// What a time client starts from: the authority and the time it was verified at.
struct RegistryTimeQueryAuthority {
  VerifiedRegistryBootstrapTrust Authority;
  base::WallTime Anchor;
};

// A bootstrap verified at its anchor. Immutable; the default record (zero
// anchor) is the empty one.
class VerifiedRegistryTimeBootstrap {
 public:
  VerifiedRegistryTimeBootstrap() = default;

  // ErrTimeBootstrapUnavailable without an anchor or when the authority is not
  // current at the anchor (its own error is not passed on); otherwise copies.
  base::Result<RegistryTimeQueryAuthority> TimeQueryAuthority() const;

  base::WallTime Anchor() const { return anchor_; }

 private:
  friend struct timeBootstrapRecord;
  VerifiedRegistryBootstrapTrust authority_;
  base::WallTime anchor_;
};

// The anchor for `local` in [lower, upper]: local raised to lower and lowered
// to upper - 4000. ErrTimeBootstrapValidity for a missing or pre-epoch local
// time, upper < lower, upper > 2^63 - 1 or an interval shorter than 4000 ms;
// ErrTimeBootstrapClock when the anchor is more than 24 h from local (exactly
// 24 h is accepted).
base::Result<std::uint64_t> registryTimeQueryAnchor(base::WallTime local, std::uint64_t lower,
                                                    std::uint64_t upper);

// The manufacturer time bootstrap: the interval of the manifest, the update,
// every root of the profile and every preferred registry key; then
// verifyRegistryBootstrapArtifactsAt at the anchor. Errors: input form, the
// profile (1 to 16 roots), exact envelopes, bodies and bundle (1 to 4096
// bytes): ErrTimeBootstrapMaterial; no preferred key: ErrTimeBootstrapValidity;
// the anchor's and the verification's errors unchanged.
base::Result<VerifiedRegistryTimeBootstrap> verifyRegistryTimeBootstrapArtifactsAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, base::WallTime local, bool registryDiscovery);

// With the registry-discovery flag set (controller roles) and unset.
base::Result<VerifiedRegistryTimeBootstrap> VerifyRegistryTimeBootstrapArtifactsAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, base::WallTime local);
base::Result<VerifiedRegistryTimeBootstrap> VerifyRegistryServiceTimeBootstrapArtifactsAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, base::WallTime local);

// The account-delegated time bootstrap from raw artifacts. The delegation is
// read without its signature only to find the window (delegation times, stable
// root, manifest, update, preferred keys, the registry endpoint's CA
// certificates, then each account authority entry of the role for
// "registry_bootstrap"); the first entry whose anchor verifies with
// VerifyAccountDelegatedRegistryBootstrapAt gives the result. Every refusal:
// ErrTimeBootstrapAccountAuthority.
base::Result<VerifiedRegistryTimeBootstrap> VerifyAccountDelegatedRegistryTimeBootstrapArtifactsAt(
    base::ByteView profile, std::string_view delegation, base::ByteView manifestEnvelope,
    base::ByteView bundleEnvelope, base::ByteView registryEndpointID, base::WallTime local);

}  // namespace cspconnectioninfo
