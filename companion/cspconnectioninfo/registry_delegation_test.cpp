#include "companion/cspconnectioninfo/registry_delegation.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/candidate_descriptor.h"
#include "companion/cspconnectioninfo/delegation_bytes.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;
constexpr std::uint64_t kNow = kT0 + 1000;

using Delegated = testkit::TrustFactory::DelegatedBootstrap;

class RegistryDelegationTest : public testing::Test {
 protected:
  Delegated Make(
      std::string_view role = "qs-link",
      FixedServiceEndpoint endpoint = testkit::TrustFactory::RegistryEndpoint("registry.example")) {
    return trust.AccountDelegatedBootstrap(role, kT0, std::move(endpoint));
  }
  base::Result<VerifiedRegistryBootstrapTrust> Verify(const Delegated& d,
                                                      std::uint64_t now = kNow) {
    auto s = trust.SignBootstrap(d.Parts);
    return VerifyAccountDelegatedRegistryBootstrapAt(s.Profile, trust.SignDelegation(d), s.Manifest,
                                                     s.Update, s.EndpointID, now);
  }
  // Sets the manifest's and update's times and the claims' to one window.
  static void Window(Delegated& d, std::uint64_t iatS, std::uint64_t expS) {
    testkit::TrustFactory::SetDelegationWindow(d, iatS, expS);
  }
  testkit::TrustFactory trust;
};

TEST_F(RegistryDelegationTest, DelegatedBootstrapVerifies) {
  Delegated d = Make();
  auto s = trust.SignBootstrap(d.Parts);
  const std::string compact = trust.SignDelegation(d);
  auto t = VerifyAccountDelegatedRegistryBootstrapAt(s.Profile, compact, s.Manifest, s.Update,
                                                     s.EndpointID, kNow);
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->RequireCurrentAt(base::WallTime::FromUnixMillis(kNow)));
  EXPECT_EQ(t->ProductRole(), "qs-link");
  EXPECT_EQ(t->Realm().text(), "company.realm");
  EXPECT_EQ(t->PublicRegistryDelegation(), compact);
  const RegistryTrustScope scope =
      accountRegistryScope("https://account.example", "6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b",
                           "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", "registry.company");
  EXPECT_TRUE(t->RegistryScope().Equal(scope));
  EXPECT_FALSE(t->RegistryScope().Equal(manufacturerRegistryScope("registry.company")));
  auto context = t->DelegationContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->RegistrationID, "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(context->CompanyID, "6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(context->Issuer, "https://account.example");
  EXPECT_EQ(context->ExpiresAtMS, kT0 + kDay);
  // The stable root is the account authority key.
  EXPECT_EQ(t->Root().PublicKey, d.Authority.PublicKey);
  EXPECT_TRUE(t->AccountPolicy());
  EXPECT_EQ(t->MaximumStatementExpiryMS(), kT0 + kDay);

  // The delegation's currency: from iat to just before exp.
  auto delegation = t->Delegation();
  ASSERT_NE(delegation, nullptr);
  EXPECT_FALSE(delegation->requireAt(kT0));
  EXPECT_FALSE(delegation->requireAt(kT0 + kDay - 1));
  EXPECT_ERROR(delegation->requireAt(kT0 + kDay), cspidentity::ErrAccountAuthority);
  EXPECT_ERROR(delegation->requireAt(kT0 - 1), cspidentity::ErrAccountAuthority);
  EXPECT_FALSE(delegation->matchesProfile(kNow, d.Parts.Profile));
  auto other = d.Parts.Profile;
  other.ArtifactBuildID = base::NullableBytes(base::Bytes(32, 0xB2));
  EXPECT_ERROR(delegation->matchesProfile(kNow, other), cspidentity::ErrAccountAuthority);
  EXPECT_ERROR(t->RequireCurrentAt(base::WallTime::FromUnixMillis(kT0 + kDay)),
               ErrBootstrapDelegation);

  // The scope digest of a delegated bootstrap names its registration.
  CustomerRuntimeScopeRecord record;
  record.Mode = "account_delegated";
  record.ScopeID = scope.ID().first;
  record.RegistrationID = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  record.RegistryRealm = "company.realm";
  std::copy(d.Parts.Bundle.PreferredKeyID.begin(), d.Parts.Bundle.PreferredKeyID.end(),
            record.PreferredKeyID.begin());
  EXPECT_EQ(ASSERT_VALUE(t->CustomerRuntimeScopeDigest()),
            base::crypto::Sha256(ASSERT_VALUE(record.Encode())));
}

TEST_F(RegistryDelegationTest, AnyProductRoleWithADelegation) {
  for (std::string_view role : {"qs-companion", "qs-desktop", "qs-link", "qs-mobile", "qs-relay"}) {
    auto t = Verify(Make(role));
    EXPECT_TRUE(t) << role << ": " << t.error();
  }
  auto s = trust.SignBootstrap(Make().Parts);
  EXPECT_RESULT_ERROR(VerifyAccountDelegatedRegistryBootstrapAt(s.Profile, "", s.Manifest, s.Update,
                                                                s.EndpointID, kNow),
                      cspidentity::ErrAccountAuthority);
}

TEST_F(RegistryDelegationTest, MatchesRegistryCandidate) {
  Delegated d = Make();
  auto t = ASSERT_VALUE(Verify(d));
  const auto key = d.Parts.Bundle.Keys[0];
  RegistryCandidateDescriptor candidate;
  candidate.Domain = std::string(kCandidateDescriptorDomain);
  candidate.Version = 1;
  candidate.Audience = "registry.company";
  candidate.Realm = "company.realm";
  candidate.PublicKey = key.PublicKey;
  candidate.KeyID = key.KeyID;
  candidate.Endpoint = d.Parts.Manifest.RegistryEndpoints[0];
  const base::Bytes encoded = ASSERT_VALUE(cspwire::Marshal(candidate));
  EXPECT_TRUE(t.MatchesRegistryCandidate(encoded));

  // A valid descriptor that differs in one byte (another port).
  RegistryCandidateDescriptor moved = candidate;
  moved.Endpoint.Port = 444;
  moved.Endpoint.EndpointID = base::ByteView(ASSERT_VALUE(EndpointID(moved.Endpoint)));
  const base::Bytes movedBytes = ASSERT_VALUE(cspwire::Marshal(moved));
  ASSERT_TRUE(ParseRegistryCandidateDescriptor(movedBytes));
  EXPECT_FALSE(t.MatchesRegistryCandidate(movedBytes));
  base::Bytes flipped = encoded;
  flipped.back() ^= 1;
  EXPECT_FALSE(t.MatchesRegistryCandidate(flipped));
  EXPECT_FALSE(t.MatchesRegistryCandidate({}));

  // A manufacturer bootstrap never matches.
  auto m = trust.SignBootstrap(trust.ManufacturerBootstrap("qs-companion", kT0));
  auto manufacturer = ASSERT_VALUE(
      VerifyRegistryServiceArtifactsAt(m.Profile, m.Manifest, m.Update, m.EndpointID, kT0));
  EXPECT_FALSE(manufacturer.MatchesRegistryCandidate(encoded));
}

TEST_F(RegistryDelegationTest, Refusals) {
  using T = testkit::TrustFactory;
  struct Case {
    const char* name;
    std::function<void(Delegated&)> bend;
    bool rebind;  // recompute the digest claims afterwards
  };
  const std::vector<Case> cases = {
      {"lifetime 2678401 s", [](Delegated& d) { Window(d, kT0 / 1000, kT0 / 1000 + 2678401); },
       true},
      {"iat before nbf",
       [](Delegated& d) {
         // The artifacts carry the same issue time, so only "iat" = "nbf" refuses.
         d.Parts.Manifest.IssuedAtMS = d.Parts.Update.IssuedAtMS = kT0 - 1000;
         T::SetClaim(d, "iat", std::to_string(kT0 / 1000 - 1));
       },
       true},
      {"repeated role",
       [](Delegated& d) { T::SetClaim(d, "product_roles", R"(["qs-link","qs-link"])"); }, true},
      {"roles out of order",
       [](Delegated& d) { T::SetClaim(d, "product_roles", R"(["qs-mobile","qs-link"])"); }, true},
      {"local role missing",
       [](Delegated& d) { T::SetClaim(d, "product_roles", R"(["qs-companion","qs-mobile"])"); },
       true},
      {"role the authority lacks",
       [this](Delegated& d) {
         d.Authority = trust.AccountAuthority("account-a", "https://account.example",
                                              d.Authority.NotBeforeMS, d.Authority.NotAfterMS,
                                              {"qs-companion", "qs-link"}, {"registry_bootstrap"});
         d.Parts.Profile.AccountAuthorities = {d.Authority};
         T::SetClaim(d, "product_roles", R"(["qs-link","qs-mobile"])");
       },
       true},
      {"unknown role",
       [](Delegated& d) { T::SetClaim(d, "product_roles", R"(["qs-link","qs-zz"])"); }, true},
      {"jti upper case",
       [](Delegated& d) {
         T::SetClaim(d, "jti", T::JSONText("0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B"));
       },
       true},
      {"jti without hyphens",
       [](Delegated& d) {
         T::SetClaim(d, "jti", T::JSONText("0f8e2c1a5b7d4e3f9a6b1c2d3e4f5a6b0000"));
       },
       true},
      {"version 2", [](Delegated& d) { T::SetClaim(d, "version", "2"); }, true},
      {"revision differs from the manifest",
       [](Delegated& d) { T::SetClaim(d, "bootstrap_revision", "8"); }, true},
      {"epoch differs", [](Delegated& d) { T::SetClaim(d, "authority_key_epoch", "2"); }, true},
      {"realm differs",
       [](Delegated& d) { T::SetClaim(d, "registry_realm", T::JSONText("other.realm")); }, true},
      {"two registry endpoints",
       [](Delegated& d) {
         d.Parts.Manifest.RegistryEndpoints.push_back(T::RegistryEndpoint("second.example"));
       },
       true},
      {"two bundle keys",
       [this](Delegated& d) {
         d.Parts.Bundle.Keys.push_back(
             trust.RegistryKey("registry-d", "registry.company", kT0 - kDay, kT0 + 40 * kDay));
       },
       true},
      {"bundle key is the authority key",
       [this](Delegated& d) {
         d.Parts.Bundle = trust.RegistryBundle(
             "registry.company", 7,
             {trust.RegistryKey("account-a", "registry.company", kT0 - kDay, kT0 + 40 * kDay)});
       },
       true},
      {"registry key ends 1 ms before exp",
       [](Delegated& d) { d.Parts.Bundle.Keys[0].NotAfterMS = kT0 + kDay - 1; }, true},
      {"manifest digest stale", [](Delegated& d) { d.Parts.Manifest.ManifestRevision = 8; }, false},
      {"bundle digest stale", [](Delegated& d) { d.Parts.Update.ExpiresAtMS -= 1000; }, false},
      {"wrong trust scope",
       [](Delegated& d) { T::SetClaim(d, "trust_scope", T::JSONText(std::string(43, 'A'))); },
       false},
      {"padded trust scope",
       [](Delegated& d) {
         for (auto& [name, value] : d.Claims)
           if (name == "trust_scope") value.insert(value.size() - 1, "=");
       },
       false},
      {"candidate digest stale",
       [](Delegated& d) {
         T::SetClaim(d, "candidate_descriptor_sha256", T::JSONText(std::string(43, 'A')));
       },
       false},
      {"extra member", [](Delegated& d) { T::SetClaim(d, "extra", "1"); }, false},
      {"null member", [](Delegated& d) { T::SetClaim(d, "company_id", "null"); }, false},
      {"missing member", [](Delegated& d) { d.Claims.pop_back(); }, false},
      {"revision as text", [](Delegated& d) { T::SetClaim(d, "bootstrap_revision", "\"7\""); },
       false},
  };
  for (const Case& c : cases) {
    Delegated d = Make();
    c.bend(d);
    if (c.rebind) trust.BindDelegationClaims(d);
    EXPECT_RESULT_ERROR(Verify(d), cspidentity::ErrAccountAuthority) << c.name;
  }
}

TEST_F(RegistryDelegationTest, Boundaries) {
  // A 31-day delegation with artifacts of the same window.
  Delegated month = Make();
  Window(month, kT0 / 1000, kT0 / 1000 + 2678400);
  trust.BindDelegationClaims(month);
  auto t = Verify(month);
  EXPECT_TRUE(t) << t.error();

  // A registry key valid until exactly exp x 1000.
  Delegated exact = Make();
  exact.Parts.Bundle.Keys[0].NotAfterMS = kT0 + kDay;
  trust.BindDelegationClaims(exact);
  t = Verify(exact);
  EXPECT_TRUE(t) << t.error();
}

TEST_F(RegistryDelegationTest, PrivateCACertificateTimes) {
  const std::int64_t nowS = std::int64_t(kNow / 1000), expS = std::int64_t(kT0 / 1000 + 86400);
  struct Case {
    const char* name;
    std::int64_t notBefore, notAfter;
    bool accepted;
  };
  const Case cases[] = {
      {"valid now and beyond exp", nowS - 3600, expS + 3600, true},
      {"ends exactly at exp", nowS - 3600, expS, true},
      {"ends before exp although valid now", nowS - 3600, expS - 1, false},
      {"starts exactly now", nowS, expS + 3600, true},
      {"starts one second later", nowS + 1, expS + 3600, false},
  };
  for (const Case& c : cases) {
    auto ca = trust.CACertificate("company-ca", c.notBefore, c.notAfter);
    ASSERT_TRUE(ParsePrivateCACertificate(ca)) << c.name;
    Delegated d = Make("qs-link", testkit::TrustFactory::CompanyRegistryEndpoint(
                                      "registry.company.example", {ca}));
    auto result = Verify(d);
    if (c.accepted)
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    else
      EXPECT_RESULT_ERROR(result, cspidentity::ErrAccountAuthority) << c.name;
  }
}

TEST_F(RegistryDelegationTest, OversizedManifestBodyRefused) {
  // A well-signed manifest of a given body size that the delegation names
  // exactly; the domain text (not checked here) pads it.
  auto sized = [&](std::size_t bodySize) {
    Delegated d = Make();
    std::size_t pad = 0;
    for (int i = 0; i < 4; ++i) {  // the length prefix grows once on the way
      d.Parts.Manifest.Domain = std::string(kManifestDomain) + std::string(pad, 'x');
      const std::size_t size = ASSERT_VALUE(cspwire::Marshal(d.Parts.Manifest)).size();
      pad = pad + bodySize - size;
    }
    EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(d.Parts.Manifest)).size(), bodySize);
    trust.BindDelegationClaims(d);
    auto s = trust.SignBootstrap(d.Parts);
    ServiceRoutingManifestEnvelope manifest;  // not the strict decoder: it bounds the body too
    EXPECT_FALSE(cspwire::UnmarshalExact(s.Manifest, manifest));
    return verifyRegistryDelegation(trust.SignDelegation(d), manifest, kNow, d.Parts.Profile,
                                    ASSERT_VALUE(DecodeRegistryBundleUpdateEnvelope(s.Update)));
  };
  auto limit = sized(6144);
  EXPECT_TRUE(limit) << limit.error();
  EXPECT_RESULT_ERROR(sized(6145), cspidentity::ErrAccountAuthority);
}

TEST(DelegationBytes, StrictCanonicalBase64url) {
  EXPECT_EQ(ASSERT_VALUE(delegationBytes("AAEC", 3)), (base::Bytes{0, 1, 2}));
  EXPECT_EQ(ASSERT_VALUE(delegationBytes("_w", 1)), (base::Bytes{0xFF}));
  for (std::string_view bad : {"", "AAEC=", "AAF", "_x", "AA+C", "AA EC", "A"})
    EXPECT_RESULT_ERROR(delegationBytes(bad, 16), cspidentity::ErrAccountAuthority) << bad;
  EXPECT_RESULT_ERROR(delegationBytes("AAEC", 2), cspidentity::ErrAccountAuthority);
  EXPECT_RESULT_ERROR(delegationBytes(std::string(200, 'A'), 16), cspidentity::ErrAccountAuthority);
  EXPECT_TRUE(delegationUUID("0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b"));
  EXPECT_FALSE(delegationUUID("0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6"));
  EXPECT_FALSE(delegationUUID("0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6G"));
  EXPECT_FALSE(delegationUUID("0f8e2c1a5b7d-4e3f-9a6b-1c2d3e4f5a6b-"));
}

TEST(AccountRegistryScope, ZeroUnlessEveryPartIsValid) {
  const char* uuid = "6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_TRUE(
      accountRegistryScope("https://a.example", uuid, uuid, "registry.company").ID().second);
  EXPECT_FALSE(accountRegistryScope("", uuid, uuid, "registry.company").ID().second);
  EXPECT_FALSE(
      accountRegistryScope("https://a.example", "x", uuid, "registry.company").ID().second);
  EXPECT_FALSE(
      accountRegistryScope("https://a.example", uuid, "x", "registry.company").ID().second);
  EXPECT_FALSE(accountRegistryScope("https://a.example", uuid, uuid, " registry").ID().second);
}

}  // namespace
}  // namespace cspconnectioninfo
