// The portable package's producer: its work cancelled and waited for at
// the close, a stalled Registry exchange ended by it, the producer's identity
// and the installation signer the close closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "companion/accountnative/installation_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/installation_target_grant.h"
#include "companion/cspcompanionrecords/package_producer_services.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_testing.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"

namespace csplocalpackage {
namespace {

using testing_util::LocalPackageTest;

// The installation authority's inputs alone: an installation store of the
// test's and a target transport that is never used here.
class AuthorityInputs final : public cspcompanionrecords::InstallationGrantServices {
 public:
  base::Result<ProducerUse> BeginProducerUse(const base::Context&) const override {
    return base::Fail(kUnused);
  }
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> CompanionIdentity() const override {
    return base::Fail(kUnused);
  }
  std::optional<cspcompanionrecords::EndpointProofContext> PostJoinContext(
      const cspcompanionrecords::ProductConnection&) const override {
    return std::nullopt;
  }
  base::WallTime RegistryTime() const override { return {}; }
  cspconnectioninfo::GrantBootstrapRef RegistryBootstrap(
      const cspcompanionrecords::ProductConnection&) const override {
    return nullptr;
  }
  base::Result<base::Bytes> ServiceManifestEncoding(
      const cspcompanionrecords::ProductConnection&) const override {
    return base::Fail(kUnused);
  }
  base::Result<base::Bytes> PackagedRelease(base::WallTime) const override {
    return base::Fail(kUnused);
  }
  base::Bytes ConnectionRelease(const cspcompanionrecords::ProductConnection&) const override {
    return {};
  }
  base::Result<std::uint64_t> ReleaseAuthorityExpiryMS() const override {
    return base::Fail(kUnused);
  }
  base::Result<accountapi::InstallationTargetTransport> NewTargetTransport() const override {
    return accountapi::InstallationTargetTransport();
  }
  std::shared_ptr<accountnative::InstallationProvider> InstallationProvider() const override {
    return provider;
  }

  std::shared_ptr<accountnative::testing_util::FakeProvider> provider =
      std::make_shared<accountnative::testing_util::FakeProvider>();

 private:
  inline static const base::Error kUnused = base::Error::Fixed("not used by the authority");
};

TEST_F(LocalPackageTest, CloseClosesTheInstallationSigner) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  AuthorityInputs inputs;
  auto authority =
      ASSERT_VALUE(pkg->installationAuthority().Get(base::Context::Background(), inputs));
  ASSERT_EQ(authority->signer->PublicKey().size(), 32u);
  ASSERT_FALSE(pkg->Close());
  EXPECT_TRUE(authority->signer->PublicKey().empty());
}

TEST_F(LocalPackageTest, CloseCancelsProducerWorkAndWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  auto use = ASSERT_VALUE(pkg->beginProducerUse(base::Context::Background()));
  std::atomic<bool> released{false};
  // The producer task: it runs until its use context ends, then lets go.
  std::thread producer([&] {
    (void)base::Signal().Wait(use.ctx);
    released = true;
    use.release();
    use.release();  // a second release changes nothing
  });
  ASSERT_FALSE(pkg->Close());
  EXPECT_TRUE(released.load());  // close returned only after the release
  producer.join();
  EXPECT_RESULT_ERROR(pkg->beginProducerUse(base::Context::Background()), ErrProducerUnavailable);

  auto again = ASSERT_VALUE(OpenLocalPackage(Config()));
  auto caller = base::WithCancel(base::Context::Background());
  auto mine = ASSERT_VALUE(again->beginProducerUse(caller.ctx));
  caller.cancel();
  EXPECT_TRUE(mine.ctx.Done());  // the caller's end reaches the use
  mine.release();
  caller.cancel();
  EXPECT_RESULT_ERROR(again->beginProducerUse(caller.ctx), ErrProducerUnavailable);
  ASSERT_FALSE(again->Close());
}

TEST_F(LocalPackageTest, CloseDuringAStalledRegistryExchangeCancelsIt) {
  cspregistryv2::authenticatedWorld world;
  ASSERT_FALSE(world.Start());
  world.registry.SetFault({testkit::RegistryFault::kStall});
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  auto client = ASSERT_VALUE(
      cspregistryv2::NewAuthenticatedProducerClient(world.trustStore, world.producer.Trust));
  const cspidentity::Binding& companion = world.producer.Companion;
  auto prepared = ASSERT_VALUE(
      cspregistryv2::PrepareOwnedChallenge(*client, companion.Realm, cspregistryv2::kActionLookup,
                                           companion.PublicID, world.CompanionKey(), companion));
  auto use = ASSERT_VALUE(pkg->beginProducerUse(base::Context::Background()));
  EXPECT_EQ(pkg->producer().producerUseCount(), 1);
  base::Result<cspregistryv2::IdentityChallenge> got = base::Fail("not run");
  std::thread exchange([&] {
    got = cspcompanionrecords::executeProducerChallengeResult(use.ctx, client.get(), &prepared);
    use.release();
  });
  ASSERT_TRUE(world.registry.WaitForRequests(1));  // the fake holds the request unanswered
  ASSERT_FALSE(pkg->Close());                      // returns once the stalled exchange has ended
  exchange.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(use.ctx.Done());
  EXPECT_EQ(pkg->producer().producerUseCount(), 0);
  EXPECT_RESULT_ERROR(pkg->beginProducerUse(base::Context::Background()),
                      cspcompanionrecords::ErrProducerRegistrationUnavailable);
}

TEST_F(LocalPackageTest, ProducerIdentityIsTheStoredCompanionIdentity) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  const cspcompanionrecords::producerRegistrationServices services =
      cspcompanionrecords::packageProducerServices(pkg->vault(), pkg->trustStore(),
                                                   pkg->authority(), &pkg->issuance(), nullptr);
  {
    std::lock_guard lock(*pkg->authority());
    EXPECT_RESULT_ERROR(services.readIdentity(),
                        cspcompanionrecords::ErrProducerIdentityUnavailable);
  }
  const cspidentity::Binding binding = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), cspidentity::Realm{"test.realm"},
      cspidentity::PublicID(), "Front desk"));
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> read = base::Fail("not read");
  {
    std::lock_guard lock(*pkg->authority());
    read = services.readIdentity();
  }
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Binding.Equal(binding));
  const auto stored = ASSERT_VALUE(
      cspcompanionrecords::companionIdentityMaterial(pkg->vault(), pkg->authority().get()));
  EXPECT_TRUE(read->PrivateKey.view().size() == 64 &&
              std::equal(read->PrivateKey.view().begin(), read->PrivateKey.view().end(),
                         stored.PrivateKey.view().begin()));
  ASSERT_FALSE(pkg->Close());
  // A vault that cannot be read holds no identity for the producer.
  std::lock_guard lock(*pkg->authority());
  EXPECT_RESULT_ERROR(services.readIdentity(), cspcompanionrecords::ErrProducerIdentityUnavailable);
}

}  // namespace
}  // namespace csplocalpackage
