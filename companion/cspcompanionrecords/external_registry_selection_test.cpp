#include "companion/cspcompanionrecords/external_registry_selection.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/hash.h"
#include "companion/cspcompanionrecords/external_registry_testing.h"
#include "companion/cspconnectioninfo/grant_rules.h"

namespace cspcompanionrecords {
namespace {

constexpr std::uint64_t kDay = 86400000;

class ExternalRegistrySelectionTest : public testing_util::ExternalRegistryScene {};

TEST_F(ExternalRegistrySelectionTest, TwoPhasesOverTheSelectedRegistrysTimeService) {
  const std::string selection = Selection();
  auto time = ASSERT_VALUE(NewExternalRegistryTimeClient(base::AsBytes(selection), AtMS(nowMS)));
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  auto bounds = ASSERT_VALUE(time->Bounds());
  auto verified =
      ASSERT_VALUE(VerifyExternalRegistrySelectionAt(base::AsBytes(selection), bounds.upper));
  EXPECT_EQ(verified.ProductRole(), "qs-companion");
  ASSERT_TRUE(registry.WaitForIdle());
  ASSERT_EQ(registry.Connections().size(), 1u);
  EXPECT_EQ(registry.Connections()[0].operation, "time_reference");

  // The same selection at the same time verifies to the same trust.
  auto again =
      ASSERT_VALUE(VerifyExternalRegistrySelectionAt(base::AsBytes(selection), bounds.upper));
  EXPECT_EQ(again.ManifestSHA256(), verified.ManifestSHA256());
  EXPECT_EQ(again.Realm(), verified.Realm());
}

// The selection carries the embedded account policy, and a service grant
// for an endpoint's admission minted by that authority verifies under it;
// one minted for another admission does not.
TEST_F(ExternalRegistrySelectionTest, GrantsOfTheEmbeddedAccountAuthorityVerifyUnderTheSelection) {
  const std::string selection = Selection();
  auto verified =
      ASSERT_VALUE(VerifyExternalRegistrySelectionAt(base::AsBytes(selection), AtMS(nowMS)));
  ASSERT_TRUE(verified.Sealed());
  auto policy = ASSERT_VALUE(verified.AccountPolicy());
  cspconnectioninfo::AccountServiceAdmissionBinding binding;
  binding.EndpointPublicKey.fill(0x11);
  binding.AdmissionProofSHA256.fill(0x22);
  binding.ProductRole = "qs-companion";
  binding.Operation = std::string(cspconnectioninfo::kOperationRendezvousEndpoint);
  const std::uint64_t nowS = nowMS / 1000;
  auto grant = cspconnectioninfo::VerifyAccountServiceGrantAt(
      policy, ServiceGrant(verified, binding, nowS - 10), verified, binding, AtMS(nowMS));
  ASSERT_TRUE(grant) << grant.error();
  auto other = binding;
  other.AdmissionProofSHA256.fill(0x23);
  EXPECT_RESULT_ERROR(
      cspconnectioninfo::VerifyAccountServiceGrantAt(
          policy, ServiceGrant(verified, other, nowS - 10), verified, binding, AtMS(nowMS)),
      cspidentity::ErrAccountAuthority);
}

TEST_F(ExternalRegistrySelectionTest, RefusedSelectionsGiveTheOperationsOneText) {
  auto otherRoot = SelectionParts(issuedMS);
  otherRoot.RootKey = "root-b";
  const struct {
    const char* name;
    std::string selection;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "mode=manufacturer"},
      {"a JSON array", "[]"},
      {"signed under another root", Selection(otherRoot)},
      {"over 32768 bytes", SelectionOfSize(32769)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_RESULT_ERROR(VerifyExternalRegistrySelectionAt(base::AsBytes(c.selection), AtMS(nowMS)),
                        ErrSelectedRegistryAuthority);
    EXPECT_RESULT_ERROR(NewExternalRegistryTimeClient(base::AsBytes(c.selection), AtMS(nowMS)),
                        ErrSelectedRegistryTimeBootstrap);
  }
  EXPECT_EQ(registry.Connections().size(), 0u);
}

TEST_F(ExternalRegistrySelectionTest, ExactlyTheLargestSelectionVerifies) {
  const std::string selection = SelectionOfSize(32768);
  ASSERT_EQ(selection.size(), 32768u);
  EXPECT_TRUE(VerifyExternalRegistrySelectionAt(base::AsBytes(selection), AtMS(nowMS)));
  EXPECT_TRUE(NewExternalRegistryTimeClient(base::AsBytes(selection), AtMS(nowMS)));
}

TEST_F(ExternalRegistrySelectionTest, ATimeBootstrapValidNowDoesNotMakeTheSelectionValidLater) {
  // The selection's documents last a day: its time bootstrap is accepted at
  // the local clock, the whole selection not at an upper bound past that day.
  const std::string selection = Selection();
  EXPECT_TRUE(NewExternalRegistryTimeClient(base::AsBytes(selection), AtMS(nowMS)));
  EXPECT_RESULT_ERROR(
      VerifyExternalRegistrySelectionAt(base::AsBytes(selection), AtMS(issuedMS + 2 * kDay)),
      ErrSelectedRegistryAuthority);
}

TEST_F(ExternalRegistrySelectionTest, TheEmbeddedTrustIsCheckedOnEveryCall) {
  const std::string selection = Selection();
  ASSERT_TRUE(VerifyExternalRegistrySelectionAt(base::AsBytes(selection), AtMS(nowMS)));
  // Another build identity in force: the embedded profile no longer verifies.
  auto broken = embedded;
  broken.BuildID = base::EncodeBase64url(base::crypto::Sha256(base::AsBytes("another build")));
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(
      cspproducttrust::EmbeddedProductValues{broken.Profile, broken.BuildID, broken.Channel,
                                             broken.ManifestEnvelope, broken.BundleEnvelope,
                                             broken.RegistryEndpointID, broken.ReleaseClaim,
                                             broken.ReleaseManifestSHA256, true});
  EXPECT_RESULT_ERROR(VerifyExternalRegistrySelectionAt(base::AsBytes(selection), AtMS(nowMS)),
                      ErrSelectedRegistryAuthority);
  EXPECT_RESULT_ERROR(NewExternalRegistryTimeClient(base::AsBytes(selection), AtMS(nowMS)),
                      ErrSelectedRegistryTimeBootstrap);
}

}  // namespace
}  // namespace cspcompanionrecords
