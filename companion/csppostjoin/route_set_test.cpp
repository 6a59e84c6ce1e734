#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "companion/csppostjoin/csppostjoin_testing.h"
#include "testkit/error_assert.h"

namespace csppostjoin {
namespace {

using fixture::Body;
using fixture::Fill;

using BodyFlaw = std::pair<const char*, std::function<void(RouteCapabilityBody&)>>;

class RouteSetTest : public testing::Test {
 protected:
  base::crypto::Ed25519KeyPair key = fixture::SigningKey(0xA1);
  base::crypto::Ed25519KeyPair other = fixture::SigningKey(0xA2);
  RouteCapabilityBody primary = Body(kRolePrimaryLogin);
  RouteCapabilityBody retry = Body(kRoleStatus2NormalRetry);
};

TEST_F(RouteSetTest, CapabilityBodyValidationTable) {
  EXPECT_FALSE(validateCapabilityBody(primary));
  const BodyFlaw accepted[] = {
      {"lifetime 120000", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 120000; }},
      {"transcript all zero", [](auto& b) { b.JoinTranscriptSHA256 = Fill(0); }},
      {"issued at 0",
       [](auto& b) {
         b.IssuedAtMS = 0;
         b.ExpiresAtMS = 1;
       }},
      {"production", [](auto& b) { b.ArtifactChannel = "production"; }},
  };
  for (const auto& [name, change] : accepted) {
    SCOPED_TRACE(name);
    RouteCapabilityBody b = primary;
    change(b);
    EXPECT_FALSE(validateCapabilityBody(b));
    EXPECT_EQ(ASSERT_VALUE(decodeCapabilityBody(ASSERT_VALUE(encodeCapabilityBody(b)))), b);
  }
  const BodyFlaw flaws[] = {
      {"label", [](auto& b) { b.Domain = "QS post-Join Relay route capability v2"; }},
      {"version 2", [](auto& b) { b.Version = 2; }},
      {"audience", [](auto& b) { b.Audience = ""; }},
      {"route authority zero", [](auto& b) { b.RouteAuthorityID = Fill(0); }},
      {"route handle zero", [](auto& b) { b.RouteHandle = Fill(0); }},
      {"route handle 31", [](auto& b) { b.RouteHandle = Fill(1, 31); }},
      {"role upper case", [](auto& b) { b.Role = "PRIMARY_LOGIN"; }},
      {"role separator", [](auto& b) { b.Role = "primary-login"; }},
      {"role empty", [](auto& b) { b.Role = ""; }},
      {"generation 2", [](auto& b) { b.Generation = 2; }},
      {"parent id 31", [](auto& b) { b.ParentConnectionInfoID = Fill(1, 31); }},
      {"grant absent", [](auto& b) { b.EffectiveGrantSHA256.reset(); }},
      {"prepared binding 33", [](auto& b) { b.PreparedBindingContextSHA256 = Fill(1, 33); }},
      {"bundle revision 0", [](auto& b) { b.RegistryBundleRevision = 0; }},
      {"manifest revision 2^63",
       [](auto& b) { b.ServiceManifestRevision = std::uint64_t(1) << 63; }},
      {"epoch 0", [](auto& b) { b.ArtifactRootEpoch = 0; }},
      {"channel Production", [](auto& b) { b.ArtifactChannel = "Production"; }},
      {"lifetime 120001", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 120001; }},
      {"equal times", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS; }},
      {"expiry before issue", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS - 1; }},
      {"expiry 2^63",
       [](auto& b) {
         b.IssuedAtMS = (std::uint64_t(1) << 63) - 10;
         b.ExpiresAtMS = std::uint64_t(1) << 63;
       }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    RouteCapabilityBody b = primary;
    flaw(b);
    EXPECT_EQ(validateCapabilityBody(b).Message(), "post-Join capability body rejected");
    EXPECT_FALSE(encodeCapabilityBody(b));
    EXPECT_FALSE(prepareCapability(b));
    EXPECT_TRUE(base::Is(testkit::ErrorOf(decodeCapabilityBody(ASSERT_VALUE(cspwire::Marshal(b)))),
                         ErrCapabilityBody));
  }
}

TEST_F(RouteSetTest, OneCapabilitySignedBoundAndVerified) {
  auto prepared = ASSERT_VALUE(prepareCapability(primary));
  auto signature =
      ASSERT_VALUE(base::crypto::Ed25519Sign(key.privateKey.view(), prepared.signingBytes));
  auto bound = ASSERT_VALUE(bindCapabilitySignature(&prepared, signature, key.publicKey));
  EXPECT_EQ(ASSERT_VALUE(bound.body()), primary);
  EXPECT_EQ(base::ToBytes(bound.digest()), base::ToBytes(base::crypto::Sha256(bound.encoded())));

  auto verified = ASSERT_VALUE(verifyCapability(bound.encoded(), key.publicKey));
  EXPECT_EQ(base::ToBytes(verified.encoded()), base::ToBytes(bound.encoded()));
  EXPECT_EQ(base::ToBytes(verified.signer()), base::ToBytes(key.publicKey));

  EXPECT_TRUE(base::Is(testkit::ErrorOf(bindCapabilitySignature(nullptr, signature, key.publicKey)),
                       ErrCapabilitySignature));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(bindCapabilitySignature(&prepared, signature, other.publicKey)),
               ErrCapabilitySignature));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(bindCapabilitySignature(
                           &prepared, base::ByteView(signature).first(63), key.publicKey)),
                       ErrCapabilitySignature));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(verifyCapability(bound.encoded(), Fill(1, 31))), ErrCapabilityKey));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(verifyCapability(bound.encoded(), other.publicKey)),
                       ErrCapabilitySignature));
  auto bent = base::ToBytes(bound.encoded());
  bent.back() ^= 1;  // inside the signature
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(verifyCapability(bent, key.publicKey)), ErrCapabilitySignature));
  bent.push_back(0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(verifyCapability(bent, key.publicKey)), ErrCapability));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(verifiedCapability().body()), ErrCapabilityUnavailable));
}

TEST_F(RouteSetTest, SignedByOneKeyVerifiesAndReencodesByteForByte) {
  verifiedRouteSet set = fixture::RouteSet(key, primary, retry);
  ASSERT_TRUE(set.present());
  auto verified = ASSERT_VALUE(verifyRouteSet(set.encoded(), key.publicKey));
  EXPECT_EQ(base::ToBytes(verified.encoded()), base::ToBytes(set.encoded()));
  EXPECT_EQ(base::ToBytes(verified.digest()), base::ToBytes(base::crypto::Sha256(set.encoded())));
  EXPECT_EQ(ASSERT_VALUE(verified.retry().body()), retry);
  // The nested envelopes are the capabilities' own encodings.
  routeSetWire wire;
  ASSERT_FALSE(cspwire::UnmarshalExact(set.encoded(), wire));
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(wire.Primary)), base::ToBytes(set.primary().encoded()));
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(wire.Retry)), base::ToBytes(set.retry().encoded()));

  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(verifyRouteSet(set.encoded(), Fill(1, 33))), ErrRouteSetKey));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(verifyRouteSet(set.encoded(), other.publicKey)),
                       ErrCapabilitySignature));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(verifyRouteSet(base::Bytes(kMaxRouteSet + 1, 0xA4), key.publicKey)),
               ErrRouteSet));
}

TEST_F(RouteSetTest, TwoSignersAreRefused) {
  auto mixed = encodeRouteSet(fixture::Sign(primary, key), fixture::Sign(retry, other));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(mixed), ErrRouteSetSigner));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(encodeRouteSet(verifiedCapability(), fixture::Sign(retry, key))),
               ErrRouteSetSigner));
  // Written by hand, such a set fails under either key at the other signature.
  routeSetWire wire{std::string(kRouteSetDomain), 1,
                    ASSERT_VALUE(decodeCapabilityEnvelope(fixture::Sign(primary, key).encoded())),
                    ASSERT_VALUE(decodeCapabilityEnvelope(fixture::Sign(retry, other).encoded()))};
  auto encoded = ASSERT_VALUE(cspwire::Marshal(wire));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(verifyRouteSet(encoded, key.publicKey)), ErrCapabilitySignature));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(verifyRouteSet(encoded, other.publicKey)), ErrCapabilitySignature));
}

TEST_F(RouteSetTest, NonCanonicalRouteSetsAreRefused) {
  verifiedRouteSet set = fixture::RouteSet(key);
  routeSetWire wire;
  ASSERT_FALSE(cspwire::UnmarshalExact(set.encoded(), wire));
  base::Bytes good = base::ToBytes(set.encoded());
  base::Bytes primaryEnvelope = ASSERT_VALUE(cspwire::Marshal(wire.Primary));
  base::Bytes retryEnvelope = ASSERT_VALUE(cspwire::Marshal(wire.Retry));
  base::Bytes head = ASSERT_VALUE(cspwire::Marshal(std::string(kRouteSetDomain)));

  auto build = [&](std::uint8_t mapHead, std::initializer_list<base::ByteView> parts) {
    base::Bytes out{mapHead};
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::uint8_t k1[] = {0x01}, k2v1[] = {0x02, 0x01}, k3[] = {0x03}, k4[] = {0x04},
                     k5[] = {0x05, 0x00}, k2long[] = {0x02, 0x18, 0x01};
  ASSERT_EQ(build(0xA4, {k1, head, k2v1, k3, primaryEnvelope, k4, retryEnvelope}), good);

  base::Bytes retryAsBytes = ASSERT_VALUE(cspwire::Marshal(base::NullableBytes(retryEnvelope)));
  const std::pair<const char*, base::Bytes> bad[] = {
      {"extra key", build(0xA5, {k1, head, k2v1, k3, primaryEnvelope, k4, retryEnvelope, k5})},
      {"reordered keys", build(0xA4, {k1, head, k2v1, k4, retryEnvelope, k3, primaryEnvelope})},
      {"non-shortest version",
       build(0xA4, {k1, head, k2long, k3, primaryEnvelope, k4, retryEnvelope})},
      {"envelope as bytes", build(0xA4, {k1, head, k2v1, k3, primaryEnvelope, k4, retryAsBytes})},
      {"trailing byte",
       [&] {
         auto b = good;
         b.push_back(0);
         return b;
       }()},
      {"swapped roles", build(0xA4, {k1, head, k2v1, k3, retryEnvelope, k4, primaryEnvelope})},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    auto result = verifyRouteSet(bytes, key.publicKey);
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), ErrRouteSet)) << result.error();
  }
  wire.Version = 2;
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(verifyRouteSet(ASSERT_VALUE(cspwire::Marshal(wire)), key.publicKey)),
      ErrRouteSet));
}

TEST_F(RouteSetTest, RoutesAndTuple) {
  // Distinct identifiers: collisions among the four and with the three ids.
  const BodyFlaw collisions[] = {
      // (All-zero route identifiers never get this far: the body check refuses them.)
      {"retry authority = primary authority", [](auto& b) { b.RouteAuthorityID = Fill(0x41); }},
      {"retry handle = primary authority", [](auto& b) { b.RouteHandle = Fill(0x41); }},
      {"retry authority = primary handle", [](auto& b) { b.RouteAuthorityID = Fill(0x42); }},
      {"retry authority = retry handle", [](auto& b) { b.RouteAuthorityID = Fill(0x44); }},
      {"retry authority = attachment", [](auto& b) { b.RouteAuthorityID = Fill(0x05); }},
      {"retry handle = enrollment", [](auto& b) { b.RouteHandle = Fill(0x04); }},
      {"retry handle = connection info", [](auto& b) { b.RouteHandle = Fill(0x01); }},
  };
  for (const auto& [name, flaw] : collisions) {
    SCOPED_TRACE(name);
    RouteCapabilityBody r = retry;
    flaw(r);
    EXPECT_FALSE(allRouteIdentifiersDistinct(primary, r));
    EXPECT_TRUE(base::Is(validateRouteSetBodies(primary, r), ErrRouteSetTuple));
  }
  RouteCapabilityBody p = primary;
  p.RouteHandle = Fill(0x01);  // the primary's own route equal to its connection info
  EXPECT_FALSE(allRouteIdentifiersDistinct(p, retry));

  // The tuple: one differing binding field is enough; times and routes are not in it.
  RouteCapabilityBody grant = retry;
  grant.EffectiveGrantSHA256.mutable_bytes()[0] ^= 1;
  EXPECT_FALSE(sameCapabilityTuple(primary, grant));
  EXPECT_EQ(validateRouteSetBodies(primary, grant).Message(), "post-Join route-set tuple rejected");
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(encodeRouteSet(fixture::Sign(primary, key), fixture::Sign(grant, key))),
      ErrRouteSet));
  RouteCapabilityBody later = retry;
  later.IssuedAtMS += 7;
  later.ExpiresAtMS += 7;
  EXPECT_FALSE(validateRouteSetBodies(primary, later));
  EXPECT_TRUE(fixture::RouteSet(key, primary, later).present());

  RouteCapabilityBody twice = retry;
  twice.Role = std::string(kRolePrimaryLogin);
  EXPECT_TRUE(base::Is(validateRouteSetBodies(primary, twice), ErrRouteSetTuple));
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(encodeRouteSet(fixture::Sign(primary, key), fixture::Sign(twice, key))),
      ErrRouteSet));
}

TEST_F(RouteSetTest, ParentBindingIsExactlyTheMinRule) {
  auto bind = [&](const RouteCapabilityBody& p, const RouteCapabilityBody& r,
                  const parentRouteContext& parent) {
    return validateRouteSetAgainstParent(fixture::RouteSet(key, p, r), parent);
  };
  const parentRouteContext parent = fixture::Parent();
  ASSERT_TRUE(bind(primary, retry, parent));

  RouteCapabilityBody shorter = retry;
  shorter.ExpiresAtMS = shorter.IssuedAtMS + 119999;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(bind(primary, shorter, parent)), ErrRouteSetParentBinding));

  // A parent expiring 30 s after issue allows only +30000.
  parentRouteContext soon = parent;
  soon.ExpiresAtMS = fixture::kIssuedMS + 30000;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(bind(primary, retry, soon)), ErrRouteSetParentBinding));
  RouteCapabilityBody p30 = primary, r30 = retry;
  p30.ExpiresAtMS = r30.ExpiresAtMS = fixture::kIssuedMS + 30000;
  EXPECT_TRUE(bind(p30, r30, soon));
  r30.ExpiresAtMS -= 1;
  EXPECT_FALSE(bind(p30, r30, soon));

  RouteCapabilityBody early = primary;
  early.IssuedAtMS = parent.NotBeforeMS - 1;
  early.ExpiresAtMS = early.IssuedAtMS + 120000;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(bind(early, retry, parent)), ErrRouteSetParentBinding));
  RouteCapabilityBody atStart = primary;
  atStart.IssuedAtMS = parent.NotBeforeMS;
  atStart.ExpiresAtMS = atStart.IssuedAtMS + 120000;
  EXPECT_TRUE(bind(atStart, retry, parent));

  const std::pair<const char*, std::function<void(parentRouteContext&)>> parentChanges[] = {
      {"other connection info", [](auto& c) { c.ConnectionInfoID = Fill(0x02); }},
      {"route handle = primary handle", [](auto& c) { c.RouteHandle = Fill(0x42); }},
      {"route handle = retry authority", [](auto& c) { c.RouteHandle = Fill(0x43); }},
      {"not before after issue", [](auto& c) { c.NotBeforeMS = fixture::kIssuedMS + 1; }},
      {"parent expiring before issue + 120 s",
       [](auto& c) { c.ExpiresAtMS = fixture::kIssuedMS + 119999; }},
  };
  for (const auto& [name, change] : parentChanges) {
    SCOPED_TRACE(name);
    parentRouteContext c = parent;
    change(c);
    EXPECT_TRUE(base::Is(testkit::ErrorOf(bind(primary, retry, c)), ErrRouteSetParentBinding));
  }
  const std::pair<const char*, std::function<void(parentRouteContext&)>> malformed[] = {
      {"connection info = route handle", [](auto& c) { c.RouteHandle = c.ConnectionInfoID; }},
      {"connection info zero", [](auto& c) { c.ConnectionInfoID = Fill(0); }},
      {"route handle 31", [](auto& c) { c.RouteHandle = Fill(0x31, 31); }},
      {"not before 0", [](auto& c) { c.NotBeforeMS = 0; }},
      {"expiry = not before", [](auto& c) { c.ExpiresAtMS = c.NotBeforeMS; }},
      {"expiry 2^63", [](auto& c) { c.ExpiresAtMS = std::uint64_t(1) << 63; }},
  };
  for (const auto& [name, change] : malformed) {
    SCOPED_TRACE(name);
    parentRouteContext c = parent;
    change(c);
    EXPECT_EQ(testkit::ErrorOf(bind(primary, retry, c)).Message(),
              "post-Join parent route context rejected");
  }
  EXPECT_TRUE(base::Is(testkit::ErrorOf(validateRouteSetAgainstParent(verifiedRouteSet(), parent)),
                       ErrParentRouteContext));

  // Near the end of time the parent's expiry alone decides.
  RouteCapabilityBody late = primary;
  late.IssuedAtMS = kMaxPositive - 100;
  late.ExpiresAtMS = kMaxPositive;
  parentRouteContext end = parent;
  end.ExpiresAtMS = kMaxPositive;
  EXPECT_TRUE(capabilityMatchesParent(late, end));
}

TEST_F(RouteSetTest, ContextCheckRefusesAChangeInAnySingleField) {
  const EnrollmentContext e = fixture::Enrollment();
  const PreparedBindingContext p = fixture::Binding();
  const ArtifactServiceAuthority a = fixture::Authority();
  EXPECT_FALSE(validateCapabilityContexts(primary, e, p, a));
  EXPECT_FALSE(validateCapabilityContexts(retry, e, p, a));

  // Every byte field of the body, one bit flipped at a time (route identifiers
  // are not bound to the contexts).
  auto body = ASSERT_VALUE(cspwire::Marshal(primary));
  const BodyFlaw bodyChanges[] = {
      {"audience", [](auto& b) { b.Audience = "other.test"; }},
      {"parent id", [](auto& b) { b.ParentConnectionInfoID.mutable_bytes()[0] ^= 1; }},
      {"parent envelope", [](auto& b) { b.ParentEnvelopeSHA256.mutable_bytes()[0] ^= 1; }},
      {"transcript", [](auto& b) { b.JoinTranscriptSHA256.mutable_bytes()[0] ^= 1; }},
      {"enrollment", [](auto& b) { b.EnrollmentID.mutable_bytes()[0] ^= 1; }},
      {"attachment", [](auto& b) { b.AttachmentID.mutable_bytes()[0] ^= 1; }},
      {"agent binding", [](auto& b) { b.AgentBindingSHA256.mutable_bytes()[0] ^= 1; }},
      {"companion binding", [](auto& b) { b.CompanionBindingSHA256.mutable_bytes()[0] ^= 1; }},
      {"enrollment context digest one bit",
       [](auto& b) { b.EnrollmentContextSHA256.mutable_bytes()[31] ^= 0x80; }},
      {"grant", [](auto& b) { b.EffectiveGrantSHA256.mutable_bytes()[0] ^= 1; }},
      {"bundle revision", [](auto& b) { b.RegistryBundleRevision += 1; }},
      {"bundle", [](auto& b) { b.RegistryBundleSHA256.mutable_bytes()[0] ^= 1; }},
      {"manifest revision", [](auto& b) { b.ServiceManifestRevision += 1; }},
      {"manifest", [](auto& b) { b.ServiceManifestSHA256.mutable_bytes()[0] ^= 1; }},
      {"relay endpoint", [](auto& b) { b.RelayEndpointID.mutable_bytes()[0] ^= 1; }},
      {"registry endpoint", [](auto& b) { b.RegistryEndpointID.mutable_bytes()[0] ^= 1; }},
      {"epoch", [](auto& b) { b.ArtifactRootEpoch += 1; }},
      {"root key", [](auto& b) { b.ArtifactRootKeyID.mutable_bytes()[0] ^= 1; }},
      {"update", [](auto& b) { b.ArtifactUpdateSHA256.mutable_bytes()[0] ^= 1; }},
      {"preferred key", [](auto& b) { b.PreferredRegistryKeyID.mutable_bytes()[0] ^= 1; }},
      {"build", [](auto& b) { b.ArtifactBuildID.mutable_bytes()[0] ^= 1; }},
      {"channel", [](auto& b) { b.ArtifactChannel = "production"; }},
      {"prepared binding digest",
       [](auto& b) { b.PreparedBindingContextSHA256.mutable_bytes()[0] ^= 1; }},
  };
  for (const auto& [name, change] : bodyChanges) {
    SCOPED_TRACE(name);
    RouteCapabilityBody b = primary;
    change(b);
    EXPECT_EQ(validateCapabilityContexts(b, e, p, a).Message(),
              "post-Join capability contexts rejected");
  }
  // A context that no longer agrees with the other, or fails its own rules.
  PreparedBindingContext otherEnrollment = p;
  otherEnrollment.EnrollmentID.mutable_bytes()[0] ^= 1;
  RouteCapabilityBody rebound = primary;
  rebound.PreparedBindingContextSHA256 =
      base::ToBytes(ASSERT_VALUE(PreparedBindingContextDigest(otherEnrollment)));
  EXPECT_TRUE(validateCapabilityContexts(rebound, e, otherEnrollment, a));
  for (auto field : {&PreparedBindingContext::ConsentRecordSHA256,
                     &PreparedBindingContext::EffectiveGrantSHA256}) {
    PreparedBindingContext q = p;
    (q.*field).mutable_bytes()[0] ^= 1;
    RouteCapabilityBody r = primary;
    r.PreparedBindingContextSHA256 = base::ToBytes(ASSERT_VALUE(PreparedBindingContextDigest(q)));
    EXPECT_TRUE(validateCapabilityContexts(r, e, q, a));
  }
  ArtifactServiceAuthority brokenAuthority = a;
  brokenAuthority.ArtifactChannel = "beta";
  EXPECT_TRUE(validateCapabilityContexts(primary, e, p, brokenAuthority));
  EnrollmentContext otherConsent = e;  // changes the digest the body carries
  otherConsent.ConsentRecordSHA256.mutable_bytes()[0] ^= 1;
  EXPECT_TRUE(validateCapabilityContexts(primary, otherConsent, p, a));
}

}  // namespace
}  // namespace csppostjoin
