#include "companion/cspconnectioninfo/authority_material.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hash.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;
constexpr std::uint64_t kTolerance = 120000;

using Parts = testkit::TrustFactory::BootstrapParts;

class AuthorityMaterialTest : public testing::Test {
 protected:
  // The chain over the parts as signed, with or without a delegation.
  base::Result<producerAuthorityObjects> Chain(
      const Parts& p, std::uint64_t now = kT0,
      std::shared_ptr<const verifiedRegistryDelegation> delegation = nullptr,
      std::string_view realm = "test.realm") {
    auto s = trust.SignBootstrap(p);
    return verifyRegistryServiceAuthorityBoundObjects(
        p.Profile.ProductRole, cspidentity::Realm(std::string(realm)), s.EndpointID, now,
        delegation != nullptr, p.Profile,
        ASSERT_VALUE(DecodeServiceRoutingManifestEnvelope(s.Manifest)),
        ASSERT_VALUE(DecodeRegistryBundleUpdateEnvelope(s.Update)), std::move(delegation));
  }
  testkit::TrustFactory trust;
  Parts parts = trust.ManufacturerBootstrap("qs-companion", kT0);
};

TEST_F(AuthorityMaterialTest, VerifiedMaterial) {
  auto m = Chain(parts);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->registryScope.Equal(manufacturerRegistryScope("registry.test")));
  EXPECT_EQ(m->delegation, nullptr);
  EXPECT_TRUE(m->root == parts.Profile.Roots[0]);
  EXPECT_TRUE(m->manifest == parts.Manifest);
  EXPECT_TRUE(m->bundle == parts.Bundle);
  EXPECT_TRUE(m->registryEndpoint == parts.Manifest.RegistryEndpoints[0]);
  EXPECT_TRUE(m->relayEndpoint == FixedServiceEndpoint());
  EXPECT_FALSE(m->securityNode.Sealed());
  EXPECT_EQ(m->bundleSHA256, base::crypto::Sha256(ASSERT_VALUE(cspwire::Marshal(parts.Bundle))));
  EXPECT_EQ(m->maximumExpiresAtMS, kT0 + kDay);
}

TEST_F(AuthorityMaterialTest, ChainTexts) {
  struct Case {
    const char* name;
    std::function<void(Parts&)> bend;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"update audience", [](Parts& p) { p.Update.Audience = "registry.other"; },
       &ErrRegistryUpdate},
      {"update not before +120001",
       [](Parts& p) { p.Update.IssuedAtMS = p.Update.NotBeforeMS = kT0 + kTolerance + 1; },
       &ErrRegistryUpdate},
      {"bundle of 4097 bytes", [](Parts& p) { p.Bundle.Audience = std::string(4097, 'a'); },
       &ErrRegistryUpdate},
      {"bundle of another audience",
       [](Parts& p) {
         p.Bundle.Audience = "registry.other";
         p.Bundle.Keys[0].Audience = "registry.other";
       },
       &ErrRegistryBundle},
      {"manifest signed by another key", [](Parts&) {}, &ErrManifestSignature},
      {"manifest validity", [](Parts& p) { p.Manifest.ManifestRevision = 0; },
       &ErrManifestValidity},
      {"company registry without delegation",
       [](Parts& p) {
         p.Manifest.RegistryEndpoints = {
             testkit::TrustFactory::CompanyRegistryEndpoint("registry.company.example")};
       },
       &ErrCompanyRegistryDelegation},
      {"manifest audience", [](Parts& p) { p.Manifest.Audience = "registry.other"; },
       &ErrManifestAudience},
      {"manifest realm", [](Parts& p) { p.Manifest.Realm = "other.realm"; }, &ErrManifestRealm},
      {"manifest root epoch", [](Parts& p) { p.Manifest.RootEpoch = 2; }, &ErrManifestRoot},
      {"root for another audience",
       [this](Parts& p) {
         p.Profile.Roots[0] =
             trust.ArtifactRoot("root-a", "registry.other", kT0 - kDay, kT0 + kDay);
       },
       &ErrRegistryUpdate},
  };
  for (const Case& c : cases) {
    Parts p = parts;
    c.bend(p);
    base::Result<producerAuthorityObjects> m;
    if (std::string_view(c.name) == "manifest signed by another key") {
      auto s = trust.SignBootstrap(p);
      auto manifest = trust.SignManifest("root-b", p.Manifest);
      m = verifyRegistryServiceAuthorityBoundObjects(
          "qs-companion", cspidentity::Realm("test.realm"), s.EndpointID, kT0, false, p.Profile,
          manifest, ASSERT_VALUE(DecodeRegistryBundleUpdateEnvelope(s.Update)), nullptr);
    } else {
      m = Chain(p);
    }
    EXPECT_RESULT_ERROR(m, *c.want) << c.name;
  }

  // Input form.
  auto s = trust.SignBootstrap(parts);
  auto manifest = ASSERT_VALUE(DecodeServiceRoutingManifestEnvelope(s.Manifest));
  auto update = ASSERT_VALUE(DecodeRegistryBundleUpdateEnvelope(s.Update));
  auto run = [&](std::string_view realm, base::ByteView id, std::uint64_t now,
                 const ServiceRoutingManifestEnvelope& me, const RegistryBundleUpdateEnvelope& ue) {
    return verifyRegistryServiceAuthorityBoundObjects("qs-companion",
                                                      cspidentity::Realm(std::string(realm)), id,
                                                      now, false, parts.Profile, me, ue, nullptr);
  };
  EXPECT_RESULT_ERROR(run("", s.EndpointID, kT0, manifest, update), ErrSignedArtifactAuthority);
  EXPECT_RESULT_ERROR(run("test.realm", base::Bytes(31, 0), kT0, manifest, update),
                      ErrSignedArtifactAuthority);
  EXPECT_RESULT_ERROR(run("test.realm", s.EndpointID, std::uint64_t(1) << 63, manifest, update),
                      ErrSignedArtifactAuthority);
  auto shortSig = update;
  shortSig.Signature.mutable_bytes().pop_back();
  EXPECT_RESULT_ERROR(run("test.realm", s.EndpointID, kT0, manifest, shortSig),
                      ErrSignedArtifactAuthority);
  auto bigBody = manifest;
  bigBody.Body = base::NullableBytes(base::Bytes(6145, 0));
  EXPECT_RESULT_ERROR(run("test.realm", s.EndpointID, kT0, bigBody, update),
                      ErrSignedArtifactAuthority);
  EXPECT_RESULT_ERROR(run("test.realm", base::Bytes(32, 9), kT0, manifest, update),
                      ErrRegistryEndpoint);
}

TEST_F(AuthorityMaterialTest, UpdateBundleBounds) {
  // The update's own digest must be 32 bytes; a 4096-byte bundle is
  // considered (and here refused as a bundle, not as an update).
  auto sign = [&](RegistryBundleUpdateBody u) {
    auto s = trust.SignBootstrap(parts);
    return verifyRegistryServiceAuthorityBoundObjects(
        "qs-companion", cspidentity::Realm("test.realm"), s.EndpointID, kT0, false, parts.Profile,
        ASSERT_VALUE(DecodeServiceRoutingManifestEnvelope(s.Manifest)),
        trust.SignBundleUpdate("root-a", u), nullptr);
  };
  RegistryBundleUpdateBody u = parts.Update;
  u.Bundle = ASSERT_VALUE(cspwire::Marshal(parts.Bundle));
  u.BundleSHA256 = base::NullableBytes(base::Bytes(31, 1));
  EXPECT_RESULT_ERROR(sign(u), ErrRegistryUpdate);
  u.Bundle = base::NullableBytes(base::Bytes(4096, 0xA0));
  u.BundleSHA256 = base::ByteView(base::crypto::Sha256(u.Bundle));
  EXPECT_RESULT_ERROR(sign(u), ErrRegistryBundle);
  u.Bundle = base::NullableBytes(base::Bytes(4097, 0xA0));
  u.BundleSHA256 = base::ByteView(base::crypto::Sha256(u.Bundle));
  EXPECT_RESULT_ERROR(sign(u), ErrRegistryUpdate);
}

TEST_F(AuthorityMaterialTest, WindowsAndMaximumExpiry) {
  // Not before up to 120 s ahead is accepted.
  Parts ahead = parts;
  ahead.Update.IssuedAtMS = ahead.Update.NotBeforeMS = kT0 + kTolerance;
  EXPECT_TRUE(Chain(ahead));
  // maximumExpiresAtMS equal to now is accepted; one millisecond later the
  // window still holds but the authority has expired.
  auto atEnd = Chain(parts, kT0 + kDay);
  ASSERT_TRUE(atEnd) << atEnd.error();
  EXPECT_EQ(atEnd->maximumExpiresAtMS, kT0 + kDay);
  EXPECT_RESULT_ERROR(Chain(parts, kT0 + kDay + 1), ErrArtifactAuthorityExpired);
  // The update, which expired 120 s ago, passes its window but ends the
  // authority.
  Parts expired = parts;
  expired.Update.ExpiresAtMS = kT0 - kTolerance;
  expired.Update.IssuedAtMS = expired.Update.NotBeforeMS = kT0 - kDay;
  EXPECT_RESULT_ERROR(Chain(expired), ErrArtifactAuthorityExpired);
  expired.Update.ExpiresAtMS = kT0 - kTolerance - 1;
  EXPECT_RESULT_ERROR(Chain(expired), ErrRegistryUpdate);
}

TEST_F(AuthorityMaterialTest, PreferredRegistryKey) {
  auto bundle = parts.Bundle;
  EXPECT_EQ(preferredRegistryKeyNotAfter(bundle), std::make_pair(kT0 + 40 * kDay, true));
  bundle.Keys[0].NotAfterMS = 0;
  EXPECT_EQ(preferredRegistryKeyNotAfter(bundle), std::make_pair(std::uint64_t(0), false));
  bundle = parts.Bundle;
  bundle.PreferredKeyID.mutable_bytes()[0] ^= 1;
  EXPECT_EQ(preferredRegistryKeyNotAfter(bundle).second, false);
  bundle.PreferredKeyID = base::NullableBytes(base::Bytes(31, 0));
  EXPECT_EQ(preferredRegistryKeyNotAfter(bundle).second, false);
}

class DelegatedChainTest : public AuthorityMaterialTest {
 protected:
  DelegatedChainTest() {
    signed_ = trust.SignBootstrap(d.Parts);
    manifest = ASSERT_VALUE(DecodeServiceRoutingManifestEnvelope(signed_.Manifest));
    update = ASSERT_VALUE(DecodeRegistryBundleUpdateEnvelope(signed_.Update));
    delegation = ASSERT_VALUE(
        verifyRegistryDelegation(trust.SignDelegation(d), manifest, kT0, d.Parts.Profile, update));
  }
  base::Result<producerAuthorityObjects> Run(std::string_view role,
                                             const ServiceRoutingManifestEnvelope& m,
                                             const RegistryBundleUpdateEnvelope& u) {
    return verifyRegistryServiceAuthorityBoundObjects(role, cspidentity::Realm("company.realm"),
                                                      signed_.EndpointID, kT0, true,
                                                      d.Parts.Profile, m, u, delegation);
  }
  testkit::TrustFactory::DelegatedBootstrap d = trust.AccountDelegatedBootstrap(
      "qs-companion", kT0,
      testkit::TrustFactory::CompanyRegistryEndpoint("registry.company.example"));
  testkit::TrustFactory::SignedBootstrap signed_;
  ServiceRoutingManifestEnvelope manifest;
  RegistryBundleUpdateEnvelope update;
  std::shared_ptr<const verifiedRegistryDelegation> delegation;
};

TEST_F(DelegatedChainTest, CompanyRegistryWithDelegation) {
  auto m = Run("qs-companion", manifest, update);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->delegation, delegation);
  EXPECT_TRUE(m->registryScope.Equal(delegation->scope()));
  EXPECT_EQ(m->registryEndpoint.NetworkPolicy, kPolicyCompany);
  EXPECT_EQ(m->maximumExpiresAtMS, kT0 + kDay);
}

TEST_F(DelegatedChainTest, BindingIsByteExact) {
  // One byte of either envelope's encoding differs (a signature byte, so the
  // envelopes still have their form).
  auto m = manifest;
  m.Signature.mutable_bytes()[10] ^= 1;
  EXPECT_RESULT_ERROR(Run("qs-companion", m, update), ErrAccountAuthorityBinding);
  auto u = update;
  u.Signature.mutable_bytes()[10] ^= 1;
  EXPECT_RESULT_ERROR(Run("qs-companion", manifest, u), ErrAccountAuthorityBinding);
  // A role other than the profile's.
  EXPECT_RESULT_ERROR(Run("qs-link", manifest, update), ErrAccountAuthorityBinding);
  // Through the bootstrap the same difference has the same text.
  base::Bytes flipped = ASSERT_VALUE(cspwire::Marshal(m));
  EXPECT_RESULT_ERROR(
      verifyRegistryBootstrapArtifactsBoundAt(signed_.Profile, flipped, signed_.Update,
                                              signed_.EndpointID, kT0, true, delegation->Compact()),
      cspidentity::ErrAccountAuthority);
}

}  // namespace
}  // namespace cspconnectioninfo
