#include "companion/cspconnectioninfo/service_grant.h"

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
constexpr std::string_view kCompany = "8c7b6a59-4837-4261-9f0e-d1c2b3a49586";
constexpr std::string_view kRegistration = "9d8c7b6a-5948-4372-a1b0-c9d8e7f6a5b4";

base::WallTime At(std::uint64_t s, std::int64_t extraMS = 0) {
  return base::WallTime::FromUnixMillis(std::int64_t(s) * 1000 + extraMS);
}

class ServiceGrantTest : public testing::Test {
 protected:
  ServiceGrantTest()
      : entry(trust.GrantAuthority(kIssuer, kT0)),
        policy(testkit::TrustFactory::CompanionPolicy(entry)),
        bootstrap(std::make_shared<testkit::FakeGrantBootstrap>()),
        delegated(testkit::FakeGrantBootstrap::Delegated(
            std::string(kCompany), std::string(kRegistration), std::string(kIssuer))) {
    binding.EndpointPublicKey.fill(0x11);
    binding.AdmissionProofSHA256.fill(0x22);
    binding.ProductRole = "qs-companion";
    binding.Operation = "rendezvous_endpoint";
    bootstrap->MaximumExpiryMS = (kT0 + 600) * 1000;
    delegated->MaximumExpiryMS = (kT0 + 600) * 1000;
  }

  Claims Good(const GrantBootstrap& b) {
    return testkit::TrustFactory::ServiceGrantClaims(b, binding, kIssuer, kT0, 300);
  }
  std::string Mint(const Claims& claims) {
    return trust.SignAccountDocument(entry, kServiceGrantType, claims);
  }
  base::Result<VerifiedAccountServiceGrant> Verify(const Claims& claims, GrantBootstrapRef b,
                                                   base::WallTime now = At(kT0 + 10)) {
    return VerifyAccountServiceGrantAt(policy, Mint(claims), std::move(b), binding, now);
  }
  base::Error Check(const Claims& claims, GrantBootstrapRef b) {
    return testkit::ErrorOf(Verify(claims, std::move(b)));
  }

  testkit::TrustFactory trust;
  cspidentity::AccountAuthorityEntry entry;
  cspidentity::AccountVerificationPolicy policy;
  std::shared_ptr<testkit::FakeGrantBootstrap> bootstrap;
  std::shared_ptr<testkit::FakeGrantBootstrap> delegated;
  AccountServiceAdmissionBinding binding;
};

TEST_F(ServiceGrantTest, MintedGrantVerifiesUnderManufacturerAndDelegatedBootstrap) {
  auto grant = Verify(Good(*bootstrap), bootstrap);
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->Principal().Issuer, "https://login.example.test");
  EXPECT_EQ(grant->Principal().Subject, testkit::TrustFactory::Subject());
  EXPECT_EQ(grant->Context().Kind, "private");
  EXPECT_EQ(grant->Context().ID, testkit::TrustFactory::Subject());
  EXPECT_EQ(grant->AssignmentBinding().ID, "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(grant->AssignmentBinding().SHA256,
            (std::array<std::uint8_t, 32>{0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41,
                                          0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41,
                                          0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41,
                                          0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41}));
  EXPECT_EQ(grant->ExpiresAtMS(), (kT0 + 300) * 1000);
  EXPECT_EQ(grant->Compact(), Mint(Good(*bootstrap)));
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, At(kT0 + 299, 999)), base::Error());

  auto company = Verify(Good(*delegated), delegated);
  ASSERT_TRUE(company) << company.error();
  EXPECT_EQ(company->Context().Kind, "company");
  EXPECT_EQ(company->Context().ID, kCompany);
  EXPECT_EQ(company->AssignmentBinding().ConfigRevision, 3u);

  // A grant of one mode does not pass under the other.
  EXPECT_ERROR(Check(Good(*bootstrap), delegated), ErrAccountAuthority);
  EXPECT_ERROR(Check(Good(*delegated), bootstrap), ErrAccountAuthority);
}

TEST_F(ServiceGrantTest, PrintsOnlyTheRedactedText) {
  auto grant = Verify(Good(*bootstrap), bootstrap);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->String(), "Telvora service grant [redacted]");
  EXPECT_EQ(testing::PrintToString(*grant), "Telvora service grant [redacted]");
  EXPECT_EQ(testing::PrintToString(VerifiedAccountServiceGrant()),
            "Telvora service grant [redacted]");
}

TEST_F(ServiceGrantTest, MemberCountNullsAndNameCase) {
  const Claims good = Good(*bootstrap);
  struct Case {
    const char* name;
    Claims claims;
  };
  std::vector<Case> cases = {
      {"24 members", Claims(good).Remove("request_id")},
      {"26 members", Claims(good).Set("extra", "1")},
      {"name in another case", Claims(good).Remove("version").Set("Version", "1")},
      {"empty registration id under manufacturer",
       Claims(good).SetString("registry_registration_id", "")},
  };
  for (const char* name : {"version",
                           "iss",
                           "aud",
                           "jti",
                           "principal_issuer",
                           "sub",
                           "principal_kind",
                           "context",
                           "instance_jkt",
                           "request_id",
                           "assignment_id",
                           "assignment_sha256",
                           "config_revision",
                           "bootstrap_mode",
                           "trust_scope",
                           "registry_realm",
                           "registry_key_id",
                           "endpoint_public_key",
                           "product_role",
                           "operation",
                           "admission_proof_sha256",
                           "iat",
                           "nbf",
                           "exp"})
    cases.push_back({name, Claims(good).Set(name, "null")});
  for (const auto& c : cases)
    EXPECT_ERROR(Check(c.claims, bootstrap), ErrAccountAuthority) << c.name;
  EXPECT_ERROR(serviceGrantFields(base::AsBytes(Claims(good).Set("extra", "1").Text())),
               ErrAccountAuthority);
  EXPECT_ERROR(serviceGrantFields(base::AsBytes(good.Text())), base::Error());

  // Under an account-delegated bootstrap the registration id must be its text.
  EXPECT_ERROR(Check(Claims(Good(*delegated)).Set("registry_registration_id", "null"), delegated),
               ErrAccountAuthority);
  EXPECT_ERROR(
      Check(Claims(Good(*delegated))
                .SetString("registry_registration_id", "0d8c7b6a-5948-4372-a1b0-c9d8e7f6a5b4"),
            delegated),
      ErrAccountAuthority);
}

TEST_F(ServiceGrantTest, IdentifiersContextsAndPrincipalIssuers) {
  const Claims good = Good(*bootstrap);
  const std::string sub(testkit::TrustFactory::Subject());
  const std::string upper = "5D1C9E2A-7B3F-4A6E-9C8D-1F2E3A4B5C6D";
  struct Case {
    const char* name;
    Claims claims;
    bool accepted;
  };
  std::vector<Case> cases;
  for (const char* member : {"jti", "sub", "request_id", "assignment_id"}) {
    std::string v = std::string(good.Get(member), 1, 36);
    cases.push_back({member, Claims(good).SetString(member, upper), false});
    cases.push_back({member, Claims(good).SetString(member, v.substr(0, 35)), false});
    cases.push_back({member, Claims(good).SetString(member, v + "0"), false});
  }
  auto context = [](std::string_view kind, std::string_view id) {
    return "{\"kind\":\"" + std::string(kind) + "\",\"id\":\"" + std::string(id) + "\"}";
  };
  cases.push_back(
      {"context id upper", Claims(good).Set("context", context("private", upper)), false});
  cases.push_back(
      {"private id not sub", Claims(good).Set("context", context("private", kCompany)), false});
  cases.push_back({"private revision 1", Claims(good).Set("config_revision", "1"), false});
  cases.push_back(
      {"company revision 0", Claims(good).Set("context", context("company", kCompany)), false});
  cases.push_back(
      {"company revision 1",
       Claims(good).Set("context", context("company", kCompany)).Set("config_revision", "1"),
       true});
  cases.push_back({"context kind", Claims(good).Set("context", context("team", sub)), false});
  cases.push_back({"context extra member",
                   Claims(good).Set("context", R"({"kind":"private","id":")" + sub + R"(","x":1})"),
                   false});
  cases.push_back({"nbf after iat", Claims(good).Set("nbf", std::to_string(kT0 + 1)), false});
  cases.push_back({"principal kind", Claims(good).SetString("principal_kind", "service"), false});
  cases.push_back({"version 2", Claims(good).Set("version", "2"), false});
  cases.push_back(
      {"instance_jkt zero",
       Claims(good).SetString("instance_jkt", base::EncodeBase64url(base::Bytes(32, 0))), false});
  cases.push_back(
      {"instance_jkt 31 bytes",
       Claims(good).SetString("instance_jkt", base::EncodeBase64url(base::Bytes(31, 0x4A))),
       false});
  cases.push_back({"assignment padded",
                   Claims(good).SetString("assignment_sha256",
                                          base::EncodeBase64url(base::Bytes(32, 0x41)) + "="),
                   false});
  cases.push_back({"other realm", Claims(good).SetString("registry_realm", "other.realm"), false});
  cases.push_back(
      {"other key id",
       Claims(good).SetString("registry_key_id", base::EncodeBase64url(base::Bytes(32, 0x4C))),
       false});
  cases.push_back(
      {"other scope",
       Claims(good).SetString("trust_scope", base::EncodeBase64url(base::Bytes(32, 0x4C))), false});
  cases.push_back(
      {"other endpoint",
       Claims(good).SetString("endpoint_public_key", base::EncodeBase64url(base::Bytes(32, 0x12))),
       false});
  cases.push_back({"other role", Claims(good).SetString("product_role", "qs-mobile"), false});
  cases.push_back(
      {"other operation", Claims(good).SetString("operation", "rendezvous_controller"), false});
  for (auto [issuer, accepted] : std::vector<std::pair<std::string, bool>>{
           {"https://login.example.test", true},
           {"https://login.example.test:8443/tenant/a", true},
           {"https://login.example.test/", false},
           {"https://login.example.test?", false},
           {"https://login.example.test?x=1", false},
           {"https://login.example.test#", false},
           {"https://user@login.example.test", false},
           {"HTTPS://login.example.test", false},
           {"http://login.example.test", false},
           {"https://login.example.test/a b", false},
           {"https://login.example.test/" + std::string(513 - 27, 'a'), false}}) {
    cases.push_back(
        {"principal issuer", Claims(good).SetString("principal_issuer", issuer), accepted});
  }
  for (const auto& c : cases)
    EXPECT_ERROR(Check(c.claims, bootstrap), c.accepted ? base::Error() : ErrAccountAuthority)
        << c.name << " " << c.claims.Get("principal_issuer");

  // Under an account-delegated bootstrap the context is the delegation's company.
  EXPECT_ERROR(Check(Claims(Good(*delegated))
                         .Set("context", context("private", sub))
                         .Set("config_revision", "0"),
                     delegated),
               ErrAccountAuthority);
  EXPECT_ERROR(Check(Claims(Good(*delegated)).Set("context", context("company", sub)), delegated),
               ErrAccountAuthority);
  EXPECT_ERROR(
      Check(Claims(Good(*delegated)).SetString("iss", "https://other.example.test"), delegated),
      ErrAccountAuthority);
}

TEST_F(ServiceGrantTest, ExpiryBoundedByTheBootstrapMaximum) {
  // exp * 1000 equal to the maximum statement expiry passes, a second more fails.
  bootstrap->MaximumExpiryMS = (kT0 + 300) * 1000;
  EXPECT_ERROR(Check(Good(*bootstrap), bootstrap), base::Error());
  EXPECT_ERROR(Check(Claims(Good(*bootstrap)).Set("exp", std::to_string(kT0 + 301)), bootstrap),
               ErrAccountAuthority);
  // An unsealed bootstrap has a maximum of 0 and is not current: nothing passes.
  bootstrap->Sealed = false;
  EXPECT_ERROR(Check(Good(*bootstrap), bootstrap), ErrAccountAuthority);
}

TEST_F(ServiceGrantTest, InvalidBindingRefusedBeforeAnythingIsRead) {
  const std::string compact = Mint(Good(*bootstrap));
  std::vector<AccountServiceAdmissionBinding> bad;
  for (auto [op, role] :
       std::vector<std::pair<const char*, const char*>>{{"rendezvous_endpoint", "qs-link"},
                                                        {"rendezvous_controller", "qs-companion"},
                                                        {"rendezvous_endpoint", "qs-relay"},
                                                        {"rendezvous", "qs-companion"}}) {
    AccountServiceAdmissionBinding b = binding;
    b.Operation = op;
    b.ProductRole = role;
    bad.push_back(b);
  }
  bad.push_back(binding);
  bad.back().EndpointPublicKey.fill(0);
  bad.push_back(binding);
  bad.back().AdmissionProofSHA256.fill(0);
  for (const auto& b : bad) {
    EXPECT_ERROR(b.Validate(), ErrAccountAuthority);
    EXPECT_RESULT_ERROR(VerifyAccountServiceGrantAt(policy, compact, bootstrap, b, At(kT0 + 10)),
                        ErrAccountAuthority);
  }
  EXPECT_EQ(bootstrap->RequireCurrentCalls, 0);
  EXPECT_ERROR(binding.Validate(), base::Error());
  // Unset and pre-1970 times are refused as well.
  EXPECT_RESULT_ERROR(VerifyAccountServiceGrantAt(policy, compact, bootstrap, binding, {}),
                      ErrAccountAuthority);
  EXPECT_RESULT_ERROR(VerifyAccountServiceGrantAt(policy, compact, bootstrap, binding,
                                                  base::WallTime::FromUnixMillis(-1)),
                      ErrAccountAuthority);
}

TEST_F(ServiceGrantTest, RequireAdmissionAtRechecksBindingAndTime) {
  auto grant = Verify(Good(*bootstrap), bootstrap);
  ASSERT_TRUE(grant);
  AccountServiceAdmissionBinding proofChanged = binding;
  proofChanged.AdmissionProofSHA256[31] ^= 1;
  AccountServiceAdmissionBinding keyChanged = binding;
  keyChanged.EndpointPublicKey[0] ^= 1;
  AccountServiceAdmissionBinding roleChanged = binding;
  roleChanged.ProductRole = "qs-mobile";
  for (const auto& b : {proofChanged, keyChanged, roleChanged})
    EXPECT_ERROR(grant->RequireAdmissionAt(b, At(kT0 + 10)), ErrAccountAuthority);
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, At(kT0 + 300)), ErrAccountAuthority);  // at exp
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, base::WallTime::FromUnixMillis(-1)),
               ErrAccountAuthority);
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, {}), ErrAccountAuthority);
  EXPECT_ERROR(VerifiedAccountServiceGrant().RequireAdmissionAt(binding, At(kT0 + 10)),
               ErrAccountAuthority);
  // The bootstrap is asked again on every use.
  bootstrap->NotAfterMS = (kT0 + 20) * 1000;
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, At(kT0 + 20)), base::Error());
  EXPECT_ERROR(grant->RequireAdmissionAt(binding, At(kT0 + 21)), ErrAccountAuthority);
}

}  // namespace
}  // namespace cspconnectioninfo
