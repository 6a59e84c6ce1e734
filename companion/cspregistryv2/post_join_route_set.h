// What the post-join records need of the companion's signed route set, as a
// small interface: the route and channel words, the verified projection of a
// route capability, and the prepared route set that lends its primary or
// retry capability to one step at a time. RegistryRouteSet
// (post_join_prepared_routes.h) implements it over csppostjoin's
// PreparedRouteSet; tests also use testkit::FakePostJoinRouteSet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csppostjoin/capability.h"
#include "companion/csppostjoin/context.h"
#include "companion/csppostjoin/prepared_route_set.h"

namespace cspregistryv2 {

// Route roles (the route set's RouteRole words) and artifact channels: the
// post-join records' own words and checks.
inline constexpr std::string_view kRouteRolePrimaryLogin = csppostjoin::kRolePrimaryLogin;
inline constexpr std::string_view kRouteRoleStatus2Retry = csppostjoin::kRoleStatus2NormalRetry;
inline constexpr std::string_view kArtifactChannelProduction =
    csppostjoin::kArtifactChannelProduction;
inline constexpr std::string_view kArtifactChannelTest = csppostjoin::kArtifactChannelTest;

using csppostjoin::validArtifactChannel;
using csppostjoin::validRouteRole;

// The prepared route set's own values, so every implementation fails alike.
inline const base::Error& ErrPrimaryCapabilityUnavailable =
    csppostjoin::ErrPrimaryRegistryCapabilityUnavailable;
inline const base::Error& ErrPrimaryCapabilityRejected = csppostjoin::ErrPrimaryRegistryCapability;
inline const base::Error& ErrRetryCapabilityUnavailable =
    csppostjoin::ErrRetryRegistryCapabilityUnavailable;
inline const base::Error& ErrRetryCapabilityRejected = csppostjoin::ErrRetryRegistryCapability;

// The artifact service authority a capability was issued under.
struct PostJoinArtifactAuthority {
  std::string Audience;
  std::uint64_t ArtifactRootEpoch = 0;
  base::Bytes ArtifactRootKeyID;
  base::Bytes ArtifactUpdateSHA256;
  base::Bytes ArtifactBuildID;
  std::string ArtifactChannel;
  std::uint64_t RegistryBundleRevision = 0;
  base::Bytes RegistryBundleSHA256;
  base::Bytes PreferredRegistryKeyID;
  std::uint64_t ServiceManifestRevision = 0;
  base::Bytes ServiceManifestSHA256;
  base::Bytes RegistryEndpointID;
  base::Bytes RelayEndpointID;
};

// The fields of a verified route capability the registry operations read.
struct PostJoinCapabilityProjection {
  std::string Audience;
  std::string Role;  // a route role
  base::Bytes RouteAuthorityID;
  base::Bytes RouteHandle;
  std::uint64_t ExpiresAtMS = 0;
  base::Bytes ParentConnectionInfoID;
  base::Bytes ParentEnvelopeSHA256;
  base::Bytes AgentBindingSHA256;
  base::Bytes CompanionBindingSHA256;
  PostJoinArtifactAuthority Authority;
  base::Bytes Digest;  // SHA-256 of the encoded capability
};

// The companion's prepared primary and retry route capabilities.
class PostJoinRouteSet {
 public:
  // Gets a private copy of the capability bytes (wiped after the step) and
  // its projection, whose Role must be the route's.
  using CapabilityStep =
      std::function<base::Error(base::ByteView capability, const PostJoinCapabilityProjection&)>;

  virtual ~PostJoinRouteSet() = default;

  // Runs `step` with the primary capability and returns its result unchanged.
  // ErrPrimaryCapabilityUnavailable without a step; ErrPrimaryCapabilityRejected
  // when the capability does not project or is not of role "primary_login".
  virtual base::Error WithPrimaryRegistryCapability(const CapabilityStep& step) const = 0;
  // The same for the retry capability (role "status2_normal_retry") and the
  // ErrRetryCapability* texts.
  virtual base::Error WithRetryRegistryCapability(const CapabilityStep& step) const = 0;
};

}  // namespace cspregistryv2
