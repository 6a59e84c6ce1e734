// The package's persistent Join and Login hosts over a really prepared
// product connection: the post-join owner's claim and its release, the
// identity the package fills in and the refusal of a caller's, the status-2
// coordinator by route, and the media handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "companion/cspapplication/media.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/csplocalpackage/companion_post_join_owner.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/csplocalpackage/mobile_status2_coordinator.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/csplocalpackage/product_media_owner.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/turnaccess/credentials.h"
#include "testkit/application_fakes.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"

namespace csplocalpackage {
namespace {

const base::Error kNotUsed = base::Error::Fixed("not used");

class PersistentHostsTest : public testing_util::ProductConnectionPreparationTest {
 protected:
  // A Join configuration without companion identity.
  cspsessionhosts::JoinHostConfig JoinConfig() {
    cspsessionhosts::JoinHostConfig c;
    c.AuthenticateIntent = [](const base::Context&, base::ByteView, cspjoinflow::Time)
        -> base::Result<cspjoinruntime::AuthenticatedBinding> { return base::Fail(kNotUsed); };
    c.ResolveAgent = [](const base::Context&,
                        const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
      return base::Fail(kNotUsed);
    };
    c.AcceptNew = true;
    c.MaximumPending = 4;
    c.ServerSetup =
        ASSERT_VALUE(cspcompanionrecords::loadOrCreateProductServerSetup(pkg->vault(), companion));
    c.CredentialGeneration = 1;
    return c;
  }
  // A Login configuration without companion identity.
  cspsessionhosts::LoginApplicationConfig LoginConfig() {
    cspsessionhosts::LoginApplicationConfig c;
    c.MaximumPending = 4;
    c.Caller = native;
    c.EndpointID = "companion:000000001";
    return c;
  }
  // The prepared connection's post-join owner, claimed and given back.
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> PreparedOwner() {
    auto owner = pkg->claimProductPostJoinOwner();
    EXPECT_TRUE(owner) << testkit::ErrorOf(owner);
    if (!owner) return nullptr;
    pkg->releaseProductPostJoinOwner(*owner);
    return *owner;
  }
  // A package in `dir` holding no companion identity and no connection.
  std::unique_ptr<LocalPackage> OpenBare(const platform::ScratchDir& dir) {
    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = dir.path();
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    auto bare = openLocalPackage(nullptr, std::move(config));
    EXPECT_TRUE(bare) << testkit::ErrorOf(bare);
    return bare ? std::move(*bare) : nullptr;
  }
  base::ByteView CompanionKey() { return trust.Key("companion-a").privateKey.view(); }
  static bool SameBytes(base::ByteView a, base::ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

  std::shared_ptr<testkit::FakeNativeCaller> native =
      std::make_shared<testkit::FakeNativeCaller>("link-none");
};

TEST_F(PersistentHostsTest, AJoinBuildNeedsAPreparedConnectionAndReadsNoIdentityBeforeIt) {
  // The package holds its identity but has prepared nothing.
  EXPECT_RESULT_ERROR(pkg->newPersistentJoinHost(JoinConfig()), ErrProductConnectionNotPrepared);

  // A package without identity: the claim refuses first, where the Login
  // builder, which takes no claim, meets the missing identity.
  platform::ScratchDir bareDir;
  auto bare = OpenBare(bareDir);
  ASSERT_TRUE(bare);
  EXPECT_RESULT_ERROR(bare->newPersistentJoinHost(JoinConfig()), ErrProductConnectionNotPrepared);
  EXPECT_RESULT_ERROR(bare->newPersistentLoginApplicationHostForRoute(false, LoginConfig()),
                      cspcompanionrecords::ErrCompanionIdentityNotInitialized);
  EXPECT_FALSE(bare->Close());
}

TEST_F(PersistentHostsTest, AJoinHostHoldsTheClaimAndAFailedBuildGivesItBack) {
  ASSERT_TRUE(Prepare());
  const std::shared_ptr<cspcompanionrecords::PostJoinOwner> owner = PreparedOwner();

  // The host constructor refuses (no intent authenticator): the claim is
  // released, so the next build takes it.
  cspsessionhosts::JoinHostConfig spoiled = JoinConfig();
  spoiled.AuthenticateIntent = nullptr;
  EXPECT_RESULT_ERROR(pkg->newPersistentJoinHost(std::move(spoiled)),
                      cspsessionhosts::ErrJoinHostRuntimeUnavailable);

  auto host = ASSERT_VALUE(pkg->newPersistentJoinHost(JoinConfig()));
  EXPECT_TRUE(host->companion().Equal(companion));
  // Held by the host: neither a second build nor another claim gets it.
  EXPECT_RESULT_ERROR(pkg->newPersistentJoinHost(JoinConfig()), ErrProductConnectionNotPrepared);
  EXPECT_RESULT_ERROR(pkg->claimProductPostJoinOwner(), ErrProductConnectionNotPrepared);
  // Until the host gives it back.
  pkg->releaseProductPostJoinOwner(owner);
  auto again = ASSERT_VALUE(pkg->claimProductPostJoinOwner());
  EXPECT_EQ(again, owner);
  host->closeRuntime();
}

TEST_F(PersistentHostsTest, TwoJoinBuildsAtOnceGiveOneHost) {
  ASSERT_TRUE(Prepare());
  std::latch start(2);
  std::array<std::optional<base::Result<std::shared_ptr<cspsessionhosts::JoinHost>>>, 2> results;
  std::array<cspsessionhosts::JoinHostConfig, 2> configs{JoinConfig(), JoinConfig()};
  {
    std::array<std::jthread, 2> builders;
    for (int i = 0; i < 2; ++i) {
      builders[i] = std::jthread([&, i] {
        start.arrive_and_wait();
        results[i].emplace(pkg->newPersistentJoinHost(std::move(configs[i])));
      });
    }
  }
  int built = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    if (*r) {
      ++built;
      (**r)->closeRuntime();
    } else {
      EXPECT_ERROR(r->error(), ErrProductConnectionNotPrepared);
    }
  }
  EXPECT_EQ(built, 1);
}

TEST_F(PersistentHostsTest, EitherBuilderRefusesAConfigurationCarryingIdentity) {
  // On a package without identity or connection, so that refusing after
  // the claim or the identity read would show as their errors instead.
  platform::ScratchDir bareDir;
  auto bare = OpenBare(bareDir);
  ASSERT_TRUE(bare);

  struct Case {
    const char* name;
    std::function<void(cspidentity::Binding&, base::SecretBytes&)> carry;
  };
  const Case cases[] = {
      {"private key", [&](auto&, auto& key) { key = base::SecretBytes(CompanionKey()); }},
      {"domain", [](auto& b, auto&) { b.Domain = std::string(cspidentity::kBindingDomain); }},
      {"identity key", [&](auto& b, auto&) { b.IdentityKey = companion.IdentityKey; }},
      {"fingerprint", [&](auto& b, auto&) { b.Fingerprint = companion.Fingerprint; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cspsessionhosts::JoinHostConfig join = JoinConfig();
    c.carry(join.Companion, join.CompanionPrivate);
    EXPECT_RESULT_ERROR(bare->newPersistentJoinHost(std::move(join)), ErrPersistentJoinHostConfig);
    cspsessionhosts::LoginApplicationConfig login = LoginConfig();
    c.carry(login.Companion, login.CompanionPrivate);
    EXPECT_RESULT_ERROR(bare->newPersistentLoginApplicationHostForRoute(true, std::move(login)),
                        ErrPersistentLoginHostConfig);
  }
  EXPECT_FALSE(bare->Close());

  // The prepared package's owner stays unclaimed after a refused Join.
  ASSERT_TRUE(Prepare());
  cspsessionhosts::JoinHostConfig join = JoinConfig();
  join.CompanionPrivate = base::SecretBytes(CompanionKey());
  EXPECT_RESULT_ERROR(pkg->newPersistentJoinHost(std::move(join)), ErrPersistentJoinHostConfig);
  EXPECT_TRUE(PreparedOwner());
}

TEST_F(PersistentHostsTest, WithoutAConnectionALoginHostHasNeitherCoordinatorNorOwner) {
  for (bool viaMobile : {false, true}) {
    SCOPED_TRACE(viaMobile ? "mobile" : "companion");
    auto filled = ASSERT_VALUE(pkg->persistentLoginApplicationConfig(viaMobile, LoginConfig()));
    EXPECT_EQ(filled.status2, nullptr);
    EXPECT_EQ(filled.postJoin, nullptr);
    EXPECT_TRUE(filled.Companion.Equal(companion));
    EXPECT_TRUE(SameBytes(filled.CompanionPrivate.view(), CompanionKey()));

    auto host =
        ASSERT_VALUE(pkg->newPersistentLoginApplicationHostForRoute(viaMobile, LoginConfig()));
    EXPECT_EQ(host->viaMobile(), viaMobile);
    EXPECT_TRUE(host->companion().Equal(companion));
    EXPECT_TRUE(SameBytes(host->receiptPrivate(), CompanionKey()));
    host->closeRuntime();
  }
}

TEST_F(PersistentHostsTest, ALoginHostTakesTheRoutesCoordinatorOverTheOwnerWithoutAClaim) {
  ASSERT_TRUE(Prepare());
  const std::shared_ptr<cspcompanionrecords::PostJoinOwner> owner = PreparedOwner();
  auto* companionOwner = dynamic_cast<companionPostJoinOwner*>(owner.get());
  ASSERT_NE(companionOwner, nullptr);

  // The companion route: the owner is its own coordinator, in place of any
  // the caller gave.
  mobilePostJoinStatus2Coordinator callers(nullptr);
  cspsessionhosts::LoginApplicationConfig given = LoginConfig();
  given.status2 = &callers;
  auto direct = ASSERT_VALUE(pkg->persistentLoginApplicationConfig(false, std::move(given)));
  EXPECT_EQ(direct.postJoin, owner);
  EXPECT_EQ(direct.status2, static_cast<csploginflow::Status2Coordinator*>(companionOwner));

  // The Mobile route: the Mobile coordinator over that owner, alive as long
  // as the host's owner reference.
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> mobileOwner;
  csploginflow::Status2Coordinator* mobileStatus2 = nullptr;
  {
    auto mobile = ASSERT_VALUE(pkg->persistentLoginApplicationConfig(true, LoginConfig()));
    EXPECT_EQ(mobile.postJoin.get(), owner.get());
    EXPECT_NE(dynamic_cast<mobilePostJoinStatus2Coordinator*>(mobile.status2), nullptr);
    mobileOwner = std::move(mobile.postJoin);
    mobileStatus2 = mobile.status2;
  }
  // An attachment the owner never enrolled: the Mobile claim refuses.
  const std::array<std::uint8_t, 32> unknown{7};
  EXPECT_RESULT_ERROR(mobileStatus2->PrepareStatus2(base::Context::Background(), unknown,
                                                    base::Bytes{1}, AtMS(nowMS)),
                      ErrMobileStatus2PreparationRejected);
  mobileOwner.reset();

  for (bool viaMobile : {false, true}) {
    auto host =
        ASSERT_VALUE(pkg->newPersistentLoginApplicationHostForRoute(viaMobile, LoginConfig()));
    EXPECT_EQ(host->viaMobile(), viaMobile);
    host->closeRuntime();
  }
  // No Login build claimed the owner.
  EXPECT_EQ(PreparedOwner(), owner);
}

TEST_F(PersistentHostsTest, ACallersMediaPermitStaysAndTheSignalIsWrapped) {
  const attachsupervisor::ChannelKey channel = testkit::TestChannelKey();
  auto cancelable = base::WithCancel(base::Context::Background());

  // Absent handlers: the package's permit, and no signal.
  auto plain = ASSERT_VALUE(pkg->persistentLoginApplicationConfig(false, LoginConfig()));
  ASSERT_TRUE(plain.mediaPermit);
  EXPECT_RESULT_ERROR(plain.mediaPermit(cancelable.ctx, channel, base::Bytes{1}),
                      turnaccess::ErrAdmission);
  EXPECT_FALSE(plain.mediaSignal);

  // The caller's: its permit as it is, its signal behind the participant
  // source, which refuses a call context that cannot end.
  cspsessionhosts::LoginApplicationConfig own = LoginConfig();
  int signalled = 0;
  own.mediaPermit = [](const base::Context&, const attachsupervisor::ChannelKey&, base::ByteView) {
    return base::Result<base::Bytes>(base::Bytes{0xca, 0x11});
  };
  own.mediaSignal = [&](const base::Context& ctx, const attachsupervisor::ChannelKey&,
                        const cspapplication::MediaSignalRequest&) -> base::Result<base::Bytes> {
    ++signalled;
    EXPECT_TRUE(cspapplication::MediaParticipantSourceFromContext(ctx));
    return base::Bytes{0x51};
  };
  auto filled = ASSERT_VALUE(pkg->persistentLoginApplicationConfig(false, std::move(own)));
  EXPECT_EQ(ASSERT_VALUE(filled.mediaPermit(cancelable.ctx, channel, base::Bytes{1})),
            (base::Bytes{0xca, 0x11}));
  cspapplication::MediaSignalRequest request;
  request.Action = "status";
  EXPECT_RESULT_ERROR(filled.mediaSignal(base::Context::Background(), channel, request),
                      ErrMediaSignalingRejected);
  EXPECT_EQ(signalled, 0);
  EXPECT_EQ(ASSERT_VALUE(filled.mediaSignal(cancelable.ctx, channel, request)),
            (base::Bytes{0x51}));
  EXPECT_EQ(signalled, 1);
  cancelable.cancel();
}

}  // namespace
}  // namespace csplocalpackage
