// Producer relay selection against the fake registry on loopback: its node
// is a loopback "wss" relay, its bootstrap the companion's (the same set the
// connection information names).
#include "companion/csplocalpackage/product_relay_selection.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/csplocalpackage/produced_issuance_node.h"
#include "companion/cspregistryv2/public_time_client.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/fake_registry.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage {
namespace {

using testkit::FakeRegistry;
namespace cci = cspconnectioninfo;

constexpr std::uint64_t kRelayPort = 4433;

class ProducerRelaySelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry.Start());
    nowMS = std::uint64_t(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()));
    relay = Relay(kRelayPort);
    scene = trust.CompanionTrustWithRelay(
        relay, nowMS, base::Duration(base::SystemContinuousClock().Now().Nanos()),
        {registry.Bundle(), registry.Endpoint(), std::string(FakeRegistry::kPreferredKeyName)});
    bootstrap = scene.Issuer.Bootstrap;
    node = {relay, base::ToBytes(bootstrap.ManifestSHA256())};
    node.issuedAtMS = nowMS - 30000;
    node.expiresAtMS = bootstrap.MaximumStatementExpiryMS();
    registry.SetSecurityNode(node);
  }
  void TearDown() override {
    if (pkg) {
      EXPECT_FALSE(pkg->Close());
    }
  }

  static cci::FixedServiceEndpoint Relay(std::uint64_t port) {
    return cspcarrier::testing::LoopbackEndpoint(cci::kServiceRelay, cci::kCarrierWSS, port,
                                                 cspcarrier::testing::PrivateProfile("relay.test"));
  }

  void Open(std::string securityRelay) {
    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = root.empty() ? packageDir.path() : root;
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    config.SecurityRelay = std::move(securityRelay);
    pkg = ASSERT_VALUE(openLocalPackage(nullptr, std::move(config)));
    time = ASSERT_VALUE(cspregistryv2::newPublicTimeClient(
        bootstrap, base::WallTime::FromUnixMillis(std::int64_t(nowMS))));
    ASSERT_FALSE(time->Refresh(base::Context::Background()));
  }

  base::Result<cci::VerifiedProducerTrust> Select(const cspidentity::Binding* companion = nullptr) {
    return pkg->selectProducerRelayWithTime(base::Context::Background(), *time, bootstrap,
                                            companion ? *companion : scene.Issuer.Companion);
  }

  std::size_t Calls(std::string_view operation) const {
    std::size_t n = 0;
    for (const auto& c : registry.Connections()) n += c.operation == operation;
    return n;
  }

  testkit::TrustFactory trust;
  FakeRegistry registry;
  std::uint64_t nowMS = 0;
  cci::FixedServiceEndpoint relay;
  testkit::TrustFactory::CompanionRelayTrust scene;
  cci::VerifiedRegistryBootstrapTrust bootstrap;
  FakeRegistry::SecurityNode node;
  platform::ScratchDir packageDir;
  std::string root;  // another package directory than packageDir, when set
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::unique_ptr<LocalPackage> pkg;
  std::shared_ptr<cspregistryv2::PublicTimeClient> time;
};

// "auto" and a blank setting ask for a recommendation; an address looks its
// node up there.
TEST_F(ProducerRelaySelectionTest, SettingChoosesTheNode) {
  struct Row {
    std::string setting;
    std::string_view operation;
  };
  for (const Row& row : {Row{"auto", "relay_recommendation"}, Row{"  ", "relay_recommendation"},
                         Row{"127.0.0.1:4433", "security_node_trust"}}) {
    SCOPED_TRACE(row.setting);
    ASSERT_NO_FATAL_FAILURE(Open(row.setting));
    registry.ClearConnections();
    auto producer = Select();
    ASSERT_TRUE(producer) << producer.error().Message();
    EXPECT_EQ(producer->RelayEndpoint(), registry.SecurityNodeEndpoint());
    ASSERT_TRUE(registry.WaitForConnections(1));
    EXPECT_EQ(Calls(row.operation), 1u);
    EXPECT_FALSE(pkg->Close());
    pkg.reset();
  }
}

TEST_F(ProducerRelaySelectionTest, AFixedAddressWithoutItsNodeShowsOnlyTheSafeError) {
  ASSERT_NO_FATAL_FAILURE(Open("127.0.0.1:4434"));
  EXPECT_RESULT_ERROR(Select(), ErrRelayTrustUnavailable);
}

// A running connection's relay wins over "auto" and over an address.
TEST_F(ProducerRelaySelectionTest, ARunningConnectionPinsItsRelay) {
  for (std::string setting : {"auto", "127.0.0.1:4434"}) {
    SCOPED_TRACE(setting);
    ASSERT_NO_FATAL_FAILURE(Open(setting));
    auto c = std::make_shared<cspcompanionrecords::activeProductConnection>();
    c->connection = scene.Connection;
    c->trust = scene.Trust;
    c->postJoin = std::make_shared<testkit::FakePostJoinOwner>();
    ASSERT_FALSE(pkg->installProductConnection(c, nullptr));
    ASSERT_TRUE(pkg->claimProductConnectionForRun());
    registry.ClearConnections();
    auto producer = Select();
    ASSERT_TRUE(producer) << producer.error().Message();
    EXPECT_EQ(producer->RelayEndpoint().EndpointID, scene.Trust.RelayEndpoint().EndpointID);
    ASSERT_TRUE(registry.WaitForConnections(1));
    EXPECT_EQ(Calls("security_node_trust"), 1u);
    EXPECT_EQ(Calls("relay_recommendation"), 0u);
    pkg->retireProductConnection(c);
    EXPECT_FALSE(pkg->Close());
    pkg.reset();
  }
}

// With two running connections the earliest claimed one pins: the fake
// knows only the first one's node, so the second's id would be refused.
TEST_F(ProducerRelaySelectionTest, TheEarliestClaimedRunningConnectionPins) {
  auto second = trust.CompanionTrustWithRelay(
      Relay(kRelayPort + 1), nowMS, base::Duration(base::SystemContinuousClock().Now().Nanos()),
      {registry.Bundle(), registry.Endpoint(), std::string(FakeRegistry::kPreferredKeyName)});
  ASSERT_NE(second.Trust.RelayEndpoint().EndpointID, scene.Trust.RelayEndpoint().EndpointID);
  for (bool firstIsEarliest : {true, false}) {
    SCOPED_TRACE(firstIsEarliest);
    ASSERT_NO_FATAL_FAILURE(Open("auto"));
    std::vector<std::shared_ptr<cspcompanionrecords::activeProductConnection>> running;
    std::shared_ptr<cspcompanionrecords::activeProductConnection> predecessor;
    for (const auto* s :
         firstIsEarliest ? std::vector{&scene, &second} : std::vector{&second, &scene}) {
      auto c = std::make_shared<cspcompanionrecords::activeProductConnection>();
      c->connection = s->Connection;
      c->trust = s->Trust;
      c->postJoin = std::make_shared<testkit::FakePostJoinOwner>();
      ASSERT_FALSE(pkg->installProductConnection(c, predecessor));
      ASSERT_TRUE(pkg->claimProductConnectionForRun());
      c->ready = true;  // so that the next one may be prepared beside it
      predecessor = c;
      running.push_back(c);
    }
    auto producer = Select();
    if (firstIsEarliest) {
      ASSERT_TRUE(producer) << producer.error().Message();
      EXPECT_EQ(producer->RelayEndpoint().EndpointID, scene.Trust.RelayEndpoint().EndpointID);
    } else {
      EXPECT_RESULT_ERROR(producer, ErrRelayTrustUnavailable);
    }
    for (const auto& c : running) pkg->retireProductConnection(c);
    EXPECT_FALSE(pkg->Close());
    pkg.reset();
  }
}

// While an issued document is active, the selection stays on its node and
// fails when the Registry names another approval or endpoint.
TEST_F(ProducerRelaySelectionTest, AnActiveDocumentKeepsItsNode) {
  struct Row {
    std::string_view name;
    std::uint64_t revision;
    std::uint64_t port;
    base::Error want;  // none: the stored node
  };
  for (const Row& row :
       {Row{"same node", 1, kRelayPort, base::Error()},
        Row{"another revision", 2, kRelayPort, ErrPendingNodeApprovalChanged},
        Row{"another endpoint", 1, kRelayPort + 1, ErrPendingNodeEndpointChanged}}) {
    SCOPED_TRACE(row.name);
    platform::ScratchDir dir;  // each row's package starts without a record
    root = dir.path();
    ASSERT_NO_FATAL_FAILURE(Open("auto"));
    auto sample = ASSERT_VALUE(pkg->issuance().sample());
    auto projection = ASSERT_VALUE(scene.Connection.IssuanceSnapshotAt(
        scene.Trust, sample.wall, base::Duration(sample.continuous)));
    {
      std::lock_guard lock(*pkg->authority());
      ASSERT_TRUE(pkg->issuance().prepareProjectedIssuanceLocked(projection));
    }
    FakeRegistry::SecurityNode selected = node;
    selected.nodeRevision = row.revision;
    selected.relay = Relay(row.port);
    registry.SetSecurityNode(selected);
    auto producer = Select();
    if (row.want) {
      EXPECT_RESULT_ERROR(producer, row.want);
    } else {
      ASSERT_TRUE(producer) << producer.error().Message();
      EXPECT_EQ(producer->RelayEndpoint(), scene.Trust.RelayEndpoint());
    }
    EXPECT_FALSE(pkg->Close());
    pkg.reset();
  }
}

// Refused before any Registry contact.
TEST_F(ProducerRelaySelectionTest, AnAgentOrAnotherRealmIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Open("auto"));
  registry.ClearConnections();
  auto agent = scene.Issuer.Companion;
  agent.Kind = "agent";
  EXPECT_RESULT_ERROR(Select(&agent), ErrRelaySelectionUnavailable);
  auto other = scene.Issuer.Companion;
  other.Realm = cspidentity::Realm("other.realm");
  ASSERT_FALSE(other.Validate());
  EXPECT_RESULT_ERROR(Select(&other), ErrRelaySelectionUnavailable);
  EXPECT_TRUE(registry.Connections().empty());
}

TEST_F(ProducerRelaySelectionTest, ANodeLookupTimeFailureKeepsItsTimeError) {
  const auto time =
      base::Error::Typed(std::make_shared<cspregistryv2::TimeReferenceError>("response", ""));
  const auto safe = safeProducerRelaySelectionError(base::Wrap(time, "lookup"));
  EXPECT_TRUE(base::As<cspregistryv2::TimeReferenceError>(safe));
  EXPECT_EQ(safe.Message(), time.Message());
  EXPECT_TRUE(safeProducerRelaySelectionError(base::Error::New("relay 10.0.0.1 refused"))
                  .SameAs(ErrRelayTrustUnavailable));
}

}  // namespace
}  // namespace csplocalpackage
