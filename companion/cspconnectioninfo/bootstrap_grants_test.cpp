// Grants and presentations under real, sealed registry bootstraps (the other
// tests of these checks use testkit's stand-in to reach every boundary).
#include <gtest/gtest.h>

#include "companion/cspconnectioninfo/account_presentation.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/installation_grant.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

using cspidentity::ErrAccountAuthority;
using testkit::TrustFactory;

constexpr std::uint64_t kT0MS = 1767225600000;
constexpr std::uint64_t kT0 = kT0MS / 1000;
// The issuer of the delegated bootstraps' account authority.
constexpr std::string_view kIssuer = "https://account.example";

base::WallTime At(std::uint64_t s) {
  return base::WallTime::FromUnixMillis(std::int64_t(s) * 1000);
}

class BootstrapGrantsTest : public testing::Test {
 protected:
  BootstrapGrantsTest()
      : entry(trust.GrantAuthority(kIssuer, kT0)), policy(TrustFactory::CompanionPolicy(entry)) {
    auto s = trust.SignBootstrap(trust.ManufacturerBootstrap("qs-companion", kT0MS));
    manufacturer = ASSERT_VALUE(
        VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0MS));
    auto d = trust.AccountDelegatedBootstrap("qs-companion", kT0MS);
    auto ds = trust.SignBootstrap(d.Parts);
    delegated = ASSERT_VALUE(VerifyAccountDelegatedRegistryBootstrapAt(
        ds.Profile, trust.SignDelegation(d), ds.Manifest, ds.Update, ds.EndpointID, kT0MS));
    binding.EndpointPublicKey.fill(0x11);
    binding.AdmissionProofSHA256.fill(0x22);
    binding.ProductRole = "qs-companion";
    binding.Operation = "rendezvous_endpoint";
  }

  std::string Sign(std::string_view typ, const TrustFactory::JSONObjectText& claims) {
    return trust.SignAccountDocument(entry, typ, claims);
  }
  std::string Grant(const VerifiedRegistryBootstrapTrust& b,
                    const AccountServiceAdmissionBinding& admission) {
    return Sign(kServiceGrantType, TrustFactory::ServiceGrantClaims(*GrantBootstrapOf(b), admission,
                                                                    kIssuer, kT0 + 10, 300));
  }

  TrustFactory trust;
  cspidentity::AccountAuthorityEntry entry;
  cspidentity::AccountVerificationPolicy policy;
  VerifiedRegistryBootstrapTrust manufacturer, delegated;
  AccountServiceAdmissionBinding binding;
};

TEST_F(BootstrapGrantsTest, AccountGrantsUnderBothKindsOfBootstrap) {
  auto grant = VerifyAccountServiceGrantAt(policy, Grant(manufacturer, binding), manufacturer,
                                           binding, At(kT0 + 20));
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->Context().Kind, "private");
  auto company = VerifyAccountServiceGrantAt(policy, Grant(delegated, binding), delegated, binding,
                                             At(kT0 + 20));
  ASSERT_TRUE(company) << company.error();
  EXPECT_EQ(company->Context().Kind, "company");
  EXPECT_EQ(company->Context().ID, delegated.DelegationContext()->CompanyID);
  // Crossed over, or under the unsealed record, nothing passes.
  EXPECT_RESULT_ERROR(VerifyAccountServiceGrantAt(policy, Grant(manufacturer, binding), delegated,
                                                  binding, At(kT0 + 20)),
                      ErrAccountAuthority);
  EXPECT_RESULT_ERROR(
      VerifyAccountServiceGrantAt(policy, Grant(manufacturer, binding),
                                  VerifiedRegistryBootstrapTrust(), binding, At(kT0 + 20)),
      ErrAccountAuthority);
}

TEST_F(BootstrapGrantsTest, InstallationGrantsOnlyUnderTheManufacturerBootstrap) {
  InstallationServiceAdmissionBinding b;
  b.InstallationKeySHA256.fill(0x31);
  b.EndpointPublicKey.fill(0x32);
  b.AdmissionProofSHA256.fill(0x33);
  b.ProductReleaseSHA256.fill(0x34);
  b.ProductRole = "qs-companion";
  b.Operation = "rendezvous_endpoint";
  b.AdmissionProofExpiresAtMS = b.ProductReleaseAuthorityExpiresAtMS = (kT0 + 3600) * 1000;
  auto mint = [&](const VerifiedRegistryBootstrapTrust& t) {
    return Sign(kInstallationServiceGrantType, TrustFactory::InstallationGrantClaims(
                                                   *GrantBootstrapOf(t), b, kIssuer, kT0 + 10, 60));
  };
  auto grant =
      VerifyInstallationServiceGrantAt(policy, mint(manufacturer), manufacturer, b, At(kT0 + 20));
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->ExpiresAtMS(), (kT0 + 70) * 1000);
  EXPECT_RESULT_ERROR(
      VerifyInstallationServiceGrantAt(policy, mint(delegated), delegated, b, At(kT0 + 20)),
      ErrAccountAuthority);
}

TEST_F(BootstrapGrantsTest, PresentationUnderTheCompanionsBootstrap) {
  const std::array<std::uint8_t, 32> holder = trust.PublicKey32("controller");
  AccountServiceAdmissionBinding controller{holder, binding.AdmissionProofSHA256, "qs-mobile",
                                            "rendezvous_controller"};
  auto grantClaims = TrustFactory::ServiceGrantClaims(*GrantBootstrapOf(manufacturer), controller,
                                                      kIssuer, kT0 + 10, 300);
  const std::string grant = Sign(kServiceGrantType, grantClaims);
  const std::uint64_t iat = kT0 + 100, exp = kT0 + 3600;
  auto claims = TrustFactory::PresentationClaims(
      grantClaims, kIssuer, holder, iat, exp,
      TrustFactory::PresentationCard(TrustFactory::PresentationDisplay(), exp),
      TrustFactory::PresentationPermissions(grant, kT0 + 310));
  auto package = ASSERT_VALUE(csppresentation::New(Sign(kPresentationType, claims), {}, {}));
  auto p = VerifyAccountPresentationAt(policy, package, manufacturer, holder, At(kT0 + 1000),
                                       At(kT0 + 1100));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->Card().first.Name, "Ada Example");
  // The unsealed record covers no moment, so the carried grant is refused.
  EXPECT_RESULT_ERROR(VerifyAccountPresentationAt(policy, package, VerifiedRegistryBootstrapTrust(),
                                                  holder, At(kT0 + 1000), At(kT0 + 1100)),
                      csppresentation::ErrPresentation);
}

}  // namespace
}  // namespace cspconnectioninfo
