// Test fixture: a consistent set of context records, a signed route set, its
// parent and the status-2 records around it, all from fixed seeds so that
// every run (and the independent script in testdata/) sees the same bytes.
//
// Only tests and fuzz targets include this header. The key material is made
// from named seeds through SigningKey so it can move into the shared trust
// factory unchanged once that exists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/csppostjoin/csppostjoin.h"
#include "testkit/must.h"

namespace csppostjoin::fixture {

inline base::Bytes Fill(std::uint8_t b, std::size_t n = 32) { return base::Bytes(n, b); }

// A deterministic Ed25519 key pair from a one-byte seed pattern.
inline base::crypto::Ed25519KeyPair SigningKey(std::uint8_t seedByte) {
  return TESTKIT_MUST(base::crypto::Ed25519FromSeed(Fill(seedByte)));
}

inline constexpr std::uint64_t kParentIssuedMS = 1767225600000;  // 2026-01-01T00:00:00Z
inline constexpr std::uint64_t kParentExpiresMS = kParentIssuedMS + 3600000;
inline constexpr std::uint64_t kIssuedMS = kParentIssuedMS + 1000;

inline EnrollmentContext Enrollment() {
  return EnrollmentContext{std::string(kEnrollmentContextDomain),
                           Fill(0x01),
                           Fill(0x02),
                           Fill(0x03),
                           Fill(0x04),
                           Fill(0x05),
                           Fill(0x06),
                           Fill(0x07),
                           Fill(0x08),
                           Fill(0x09)};
}

inline PreparedBindingContext Binding() {
  PreparedBindingContext p;
  p.Domain = std::string(kPreparedBindingContextDomain);
  p.BindingDomain = std::string(kOpaqueBindingDomain);
  p.OpaqueProfile = std::string(kOpaqueProfile);
  p.OpaqueSuite = std::string(kOpaqueSuite);
  p.EnrollmentID = Fill(0x04);
  p.OfferID = Fill(0x11);
  p.Realm = "example.test";
  p.AgentPublicID = 123456789;
  p.CompanionPublicID = 987654321;
  p.AgentDisplayName = "Help desk";
  p.CompanionDisplayName = "Front office";
  p.AgentFingerprint = Fill(0x12);
  p.CompanionFingerprint = Fill(0x13);
  p.CredentialGeneration = 1;
  p.CredentialIdentifier = Fill(0x14);
  p.ClientIdentity = Fill(0x15, 40);
  p.ServerIdentity = Fill(0x16, 40);
  p.OpaqueContext = Fill(0x17, 48);
  p.EnrollmentTranscript = Fill(0x03);
  p.EnrollmentBootGeneration = Fill(0x18, 16);
  p.ConsentRecordSHA256 = Fill(0x08);
  p.EffectiveGrantSHA256 = Fill(0x09);
  p.LoginHandle = Fill(0x19);
  p.ServerSetupGeneration = 1;
  p.ServerSetupID = Fill(0x1A);
  return p;
}

inline ArtifactServiceAuthority Authority() {
  ArtifactServiceAuthority a;
  a.Domain = std::string(kArtifactServiceAuthorityDomain);
  a.Audience = "example.test";
  a.ArtifactRootEpoch = 3;
  a.ArtifactRootKeyID = Fill(0x21);
  a.ArtifactUpdateSHA256 = Fill(0x22);
  a.ArtifactBuildID = Fill(0x23);
  a.ArtifactChannel = "test";
  a.RegistryBundleRevision = 7;
  a.RegistryBundleSHA256 = Fill(0x24);
  a.PreferredRegistryKeyID = Fill(0x25);
  a.ServiceManifestRevision = 9;
  a.ServiceManifestSHA256 = Fill(0x26);
  a.RegistryEndpointID = Fill(0x27);
  a.RelayEndpointID = Fill(0x28);
  return a;
}

inline parentRouteContext Parent() {
  return parentRouteContext{Fill(0x01), Fill(0x31), kParentIssuedMS, kParentExpiresMS};
}

// A body of `role` that matches the three contexts and the parent.
inline RouteCapabilityBody Body(std::string_view role) {
  const bool primary = role == kRolePrimaryLogin;
  EnrollmentContext e = Enrollment();
  ArtifactServiceAuthority a = Authority();
  RouteCapabilityBody b;
  b.Domain = std::string(kCapabilityDomain);
  b.Version = 1;
  b.Audience = a.Audience;
  b.RouteAuthorityID = Fill(primary ? 0x41 : 0x43);
  b.RouteHandle = Fill(primary ? 0x42 : 0x44);
  b.Role = std::string(role);
  b.Generation = 1;
  b.ParentConnectionInfoID = e.ParentConnectionInfoID;
  b.ParentEnvelopeSHA256 = e.ParentEnvelopeSHA256;
  b.JoinTranscriptSHA256 = e.JoinTranscriptSHA256;
  b.EnrollmentID = e.EnrollmentID;
  b.AttachmentID = e.AttachmentID;
  b.AgentBindingSHA256 = e.AgentBindingSHA256;
  b.CompanionBindingSHA256 = e.CompanionBindingSHA256;
  b.EnrollmentContextSHA256 = base::ToBytes(TESTKIT_MUST(EnrollmentContextDigest(e)));
  b.EffectiveGrantSHA256 = e.EffectiveGrantSHA256;
  b.RegistryBundleRevision = a.RegistryBundleRevision;
  b.RegistryBundleSHA256 = a.RegistryBundleSHA256;
  b.ServiceManifestRevision = a.ServiceManifestRevision;
  b.ServiceManifestSHA256 = a.ServiceManifestSHA256;
  b.RelayEndpointID = a.RelayEndpointID;
  b.RegistryEndpointID = a.RegistryEndpointID;
  b.ArtifactRootEpoch = a.ArtifactRootEpoch;
  b.ArtifactRootKeyID = a.ArtifactRootKeyID;
  b.ArtifactUpdateSHA256 = a.ArtifactUpdateSHA256;
  b.PreferredRegistryKeyID = a.PreferredRegistryKeyID;
  b.ArtifactBuildID = a.ArtifactBuildID;
  b.ArtifactChannel = a.ArtifactChannel;
  b.PreparedBindingContextSHA256 =
      base::ToBytes(TESTKIT_MUST(PreparedBindingContextDigest(Binding())));
  b.IssuedAtMS = kIssuedMS;
  b.ExpiresAtMS = kIssuedMS + kMaxCapabilityLifetimeMS;
  return b;
}

// Prepares, signs and binds one capability; an empty capability on failure.
inline verifiedCapability Sign(const RouteCapabilityBody& body,
                               const base::crypto::Ed25519KeyPair& key) {
  auto prepared = prepareCapability(body);
  if (!prepared) return verifiedCapability();
  auto signature = base::crypto::Ed25519Sign(key.privateKey.view(), prepared->signingBytes);
  if (!signature) return verifiedCapability();
  auto bound = bindCapabilitySignature(&*prepared, *signature, key.publicKey);
  return bound ? *bound : verifiedCapability();
}

inline verifiedRouteSet RouteSet(const base::crypto::Ed25519KeyPair& key,
                                 const RouteCapabilityBody& primary = Body(kRolePrimaryLogin),
                                 const RouteCapabilityBody& retry = Body(kRoleStatus2NormalRetry)) {
  auto set = encodeRouteSet(Sign(primary, key), Sign(retry, key));
  return set ? *set : verifiedRouteSet();
}

inline parentBoundRouteSet Bound(const verifiedRouteSet& set) {
  auto bound = validateRouteSetAgainstParent(set, Parent());
  return bound ? *bound : parentBoundRouteSet();
}

inline Status2ReconciliationCore Core() {
  return Status2ReconciliationCore{
      std::string(kStatus2CoreDomain), 1, Fill(0x51), Fill(0x52), Fill(0x53, 64), Fill(0x54), 2};
}

// The relay's observation of the retry route of `set`.
inline WaitingObservation Observation(const parentBoundRouteSet& set) {
  RouteCapabilityBody retry = TESTKIT_MUST(set.retry().body());
  WaitingObservation o;
  o.Domain = std::string(kWaitingObservationDomain);
  o.Version = 1;
  o.RouteAuthorityID = retry.RouteAuthorityID;
  o.RouteHandle = retry.RouteHandle;
  o.Role = std::string(kRoleStatus2NormalRetry);
  o.CapabilitySHA256 = base::NullableBytes(set.retry().digest());
  o.CompanionBindingSHA256 = retry.CompanionBindingSHA256;
  o.EffectGeneration = 1;
  o.WaitingAtMS = retry.IssuedAtMS + 5000;
  o.RouteExpiresAtMS = retry.ExpiresAtMS;
  return o;
}

// A release body over `set`, the encoded core and the encoded observation.
inline Status2RouteReleaseBody ReleaseBody(const parentBoundRouteSet& set, base::ByteView core,
                                           base::ByteView observation, std::uint64_t issuedAtMS) {
  RouteCapabilityBody retry = TESTKIT_MUST(set.retry().body());
  Status2RouteReleaseBody b;
  b.Domain = std::string(kStatus2ReleaseDomain);
  b.Version = 1;
  b.RetryCapabilitySHA256 = base::NullableBytes(set.retry().digest());
  b.RetryRouteAuthorityID = retry.RouteAuthorityID;
  b.ParentConnectionInfoID = retry.ParentConnectionInfoID;
  b.EnrollmentID = retry.EnrollmentID;
  b.AttachmentID = retry.AttachmentID;
  b.AgentBindingSHA256 = retry.AgentBindingSHA256;
  b.CompanionBindingSHA256 = retry.CompanionBindingSHA256;
  b.ReconciliationCoreSHA256 = base::ToBytes(base::crypto::Sha256(core));
  b.WaitingObservationSHA256 = base::ToBytes(base::crypto::Sha256(observation));
  b.IssuedAtMS = issuedAtMS;
  b.ExpiresAtMS = std::min(issuedAtMS + kMaxReleaseLifetimeMS, retry.ExpiresAtMS);
  return b;
}

}  // namespace csppostjoin::fixture
