#include "companion/cspconnectioninfo/installation_grant.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testkit/error_assert.h"
#include "testkit/fake_grant_bootstrap.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

using cspidentity::ErrAccountAuthority;
using Claims = testkit::TrustFactory::JSONObjectText;

constexpr std::uint64_t kT0 = 1767225600;  // seconds
constexpr std::string_view kIssuer = "https://accounts.example.test";

base::WallTime At(std::uint64_t s, std::int64_t extraMS = 0) {
  return base::WallTime::FromUnixMillis(std::int64_t(s) * 1000 + extraMS);
}

class InstallationGrantTest : public testing::Test {
 protected:
  InstallationGrantTest()
      : entry(trust.GrantAuthority(kIssuer, kT0)),
        policy(testkit::TrustFactory::CompanionPolicy(entry)),
        bootstrap(std::make_shared<testkit::FakeGrantBootstrap>()) {
    binding.InstallationKeySHA256.fill(0x31);
    binding.EndpointPublicKey.fill(0x32);
    binding.AdmissionProofSHA256.fill(0x33);
    binding.ProductReleaseSHA256.fill(0x34);
    binding.ProductRole = "qs-companion";
    binding.Operation = "rendezvous_endpoint";
    binding.AdmissionProofExpiresAtMS = (kT0 + 3600) * 1000;
    binding.ProductReleaseAuthorityExpiresAtMS = (kT0 + 7200) * 1000;
  }

  Claims Good(std::uint64_t lifetimeS = 60) {
    return testkit::TrustFactory::InstallationGrantClaims(*bootstrap, binding, kIssuer, kT0,
                                                          lifetimeS);
  }
  std::string Mint(const Claims& claims) {
    return trust.SignAccountDocument(entry, kInstallationServiceGrantType, claims);
  }
  base::Result<VerifiedInstallationServiceGrant> Verify(const Claims& claims,
                                                        GrantBootstrapRef b = nullptr) {
    return VerifyInstallationServiceGrantAt(policy, Mint(claims), b ? b : bootstrap, binding,
                                            At(kT0 + 10));
  }

  testkit::TrustFactory trust;
  cspidentity::AccountAuthorityEntry entry;
  cspidentity::AccountVerificationPolicy policy;
  std::shared_ptr<testkit::FakeGrantBootstrap> bootstrap;
  InstallationServiceAdmissionBinding binding;
};

TEST_F(InstallationGrantTest, MintedGrantVerifiesAndPrintsRedacted) {
  auto grant = Verify(Good());
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->RequestID(), "3d4e5f6a-7b8c-4d9e-8f01-2b3c4d5e6f7a");
  EXPECT_EQ(grant->ExpiresAtMS(), (kT0 + 60) * 1000);
  EXPECT_EQ(grant->InstallationKeySHA256(), binding.InstallationKeySHA256);
  EXPECT_EQ(grant->Compact(), Mint(Good()));
  EXPECT_EQ(testing::PrintToString(*grant), "Telvora installation service grant [redacted]");
  EXPECT_EQ(grant->String(), "Telvora installation service grant [redacted]");
}

TEST_F(InstallationGrantTest, RefusedUnderEveryDelegatedBootstrap) {
  auto delegated = testkit::FakeGrantBootstrap::Delegated("8c7b6a59-4837-4261-9f0e-d1c2b3a49586",
                                                          "9d8c7b6a-5948-4372-a1b0-c9d8e7f6a5b4",
                                                          std::string(kIssuer));
  // Even a grant minted for its own scope digest.
  Claims claims =
      testkit::TrustFactory::InstallationGrantClaims(*delegated, binding, kIssuer, kT0, 60);
  EXPECT_RESULT_ERROR(Verify(claims, delegated), ErrAccountAuthority);
  EXPECT_EQ(delegated->RequireCurrentCalls, 0);
}

TEST_F(InstallationGrantTest, MembersLifetimeAndScopeDigest) {
  const Claims good = Good();
  const std::string scopeID = base::EncodeBase64url(bootstrap->Scope.ID().first);
  struct Case {
    const char* name;
    Claims claims;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"20th member registration id", Claims(good).Set("registry_registration_id", "null"), false},
      {"20th member context", Claims(good).Set("context", "{}"), false},
      {"18 members", Claims(good).Remove("jti"), false},
      {"principal kind user", Claims(good).SetString("principal_kind", "user"), false},
      {"mode delegated", Claims(good).SetString("bootstrap_mode", "account_delegated"), false},
      {"lifetime 61", Good(61), false},
      {"lifetime 59", Good(59), true},
      {"nbf after iat", Claims(good).Set("nbf", std::to_string(kT0 + 1)), false},
      {"scope id instead of digest", Claims(good).SetString("registry_scope_sha256", scopeID),
       false},
      {"other release",
       Claims(good).SetString("product_release_sha256",
                              base::EncodeBase64url(base::Bytes(32, 0x35))),
       false},
      {"other installation",
       Claims(good).SetString("installation_key_sha256",
                              base::EncodeBase64url(base::Bytes(32, 0x35))),
       false},
      {"request id upper",
       Claims(good).SetString("request_id", "3D4E5F6A-7B8C-4D9E-8F01-2B3C4D5E6F7A"), false},
  };
  for (const char* name :
       {"version", "iss", "jti", "principal_kind", "installation_key_sha256", "request_id",
        "bootstrap_mode", "registry_scope_sha256", "registry_realm", "registry_key_id",
        "endpoint_public_key", "product_role", "product_release_sha256", "operation",
        "admission_proof_sha256", "iat", "nbf", "exp"})
    cases.push_back({name, Claims(good).Set(name, "null"), false});
  for (const auto& c : cases)
    EXPECT_RESULT_ERROR(Verify(c.claims), c.accepted ? base::Error() : ErrAccountAuthority)
        << c.name;

  // 8193 bytes of compact text are refused before anything else.
  std::string big = Mint(good);
  big.append(8193 - big.size(), 'A');
  EXPECT_RESULT_ERROR(
      VerifyInstallationServiceGrantAt(policy, big, bootstrap, binding, At(kT0 + 10)),
      ErrAccountAuthority);
}

TEST_F(InstallationGrantTest, BindingExpiriesBoundTheGrant) {
  InstallationServiceAdmissionBinding noProofExpiry = binding;
  noProofExpiry.AdmissionProofExpiresAtMS = 0;
  InstallationServiceAdmissionBinding hugeRelease = binding;
  hugeRelease.ProductReleaseAuthorityExpiresAtMS = std::uint64_t(1) << 63;
  InstallationServiceAdmissionBinding zeroRelease = binding;
  zeroRelease.ProductReleaseSHA256.fill(0);
  for (const auto& b : {noProofExpiry, hugeRelease, zeroRelease}) {
    EXPECT_ERROR(b.Validate(), ErrAccountAuthority);
    EXPECT_RESULT_ERROR(
        VerifyInstallationServiceGrantAt(policy, Mint(Good()), bootstrap, b, At(kT0 + 10)),
        ErrAccountAuthority);
  }
  EXPECT_EQ(bootstrap->RequireCurrentCalls, 0);

  // exp * 1000 one millisecond past the proof's expiry fails; equal passes,
  // and RequireAdmissionAt at exactly that expiry fails.
  binding.AdmissionProofExpiresAtMS = (kT0 + 60) * 1000 - 1;
  EXPECT_RESULT_ERROR(Verify(Good()), ErrAccountAuthority);
  binding.AdmissionProofExpiresAtMS = (kT0 + 60) * 1000;
  auto grant = Verify(Good());
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, At(kT0 + 59, 999)), base::Error());
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, At(kT0 + 60)), ErrAccountAuthority);
  // The same for the release authority, and for the bootstrap maximum.
  binding.ProductReleaseAuthorityExpiresAtMS = (kT0 + 60) * 1000 - 1;
  EXPECT_RESULT_ERROR(Verify(Good()), ErrAccountAuthority);
  binding.ProductReleaseAuthorityExpiresAtMS = (kT0 + 60) * 1000;
  bootstrap->MaximumExpiryMS = (kT0 + 60) * 1000 - 1;
  EXPECT_RESULT_ERROR(Verify(Good()), ErrAccountAuthority);
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, At(kT0 + 10)), ErrAccountAuthority);
}

TEST_F(InstallationGrantTest, RequireAdmissionAtComparesAllEightFields) {
  auto grant = Verify(Good());
  ASSERT_TRUE(grant);
  std::vector<InstallationServiceAdmissionBinding> changed(4, binding);
  changed[0].ProductReleaseSHA256[5] ^= 1;
  changed[1].AdmissionProofExpiresAtMS += 1;
  changed[2].ProductReleaseAuthorityExpiresAtMS -= 1;
  changed[3].InstallationKeySHA256[0] ^= 1;
  for (const auto& b : changed)
    EXPECT_ERROR(grant->RequireAdmissionAt(b, At(kT0 + 10)), ErrAccountAuthority);
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, At(kT0 + 10)), base::Error());
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, base::WallTime::FromUnixMillis(-1)),
               ErrAccountAuthority);
  EXPECT_ERROR(VerifiedInstallationServiceGrant().RequireAdmissionAt(binding, At(kT0 + 10)),
               ErrAccountAuthority);
}

}  // namespace
}  // namespace cspconnectioninfo
