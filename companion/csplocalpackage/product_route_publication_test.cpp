// The running connection's target route against the fake registry's stored
// routes on loopback: the scene of the product relay tests (the package holds
// the companion of the connection information, whose relay the fake relay
// serves), with the connection made current, claimed for a run, its
// post-join owner claimed and its initial relay marked started.
#include "companion/csplocalpackage/product_route_publication.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/cspregistryv2/target_route.h"
#include "companion/cspregistryv2/wire.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"

namespace csplocalpackage {
namespace {

namespace rv2 = cspregistryv2;
using testkit::FakeRegistry;

class ProductRoutePublicationTest : public testing_util::ProductRelaySceneTest {
 protected:
  // The connection as a run holds it once its initial relay has started.
  std::shared_ptr<cspcompanionrecords::activeProductConnection> Running(bool relayStarted = true) {
    auto c = std::make_shared<cspcompanionrecords::activeProductConnection>();
    c->lease = lease;
    c->connection = scene.Connection;
    c->trust = scene.Trust;
    c->postJoin = owner;
    c->productRelease = release;
    c->initialRelayStarted = relayStarted;
    EXPECT_FALSE(pkg->installProductConnection(c, nullptr));
    EXPECT_TRUE(pkg->claimProductConnectionForRun());
    EXPECT_TRUE(pkg->claimProductPostJoinOwner());
    return c;
  }

  const cspidentity::Binding& Companion() const { return scene.Issuer.Companion; }

  // A route stored at the fake as another publication would have left it.
  rv2::TargetRoute Stored(const cspconnectioninfo::FixedServiceEndpoint& securityRelay,
                          std::uint64_t revision) const {
    rv2::TargetRoute r;
    r.Domain = std::string(rv2::kTargetRouteDomain);
    r.Target = Companion();
    r.Channel = projection.ArtifactChannel;
    r.SecurityRelay = cspconnectioninfo::cloneEndpoint(securityRelay);
    r.MediaRelay.Status = std::string(rv2::kStatusUnavailable);
    r.Revision = revision;
    r.PreparedAtMS = nowMS - 1000;
    return r;
  }
  // A relay endpoint of the channel other than the connection's.
  cspconnectioninfo::FixedServiceEndpoint OtherRelay() {
    return trust.SecurityNodeRelay(cspcarrier::testing::LoopbackEndpoint(
        cspconnectioninfo::kServiceRelay, "", relay->Port() + 1, std::nullopt));
  }
  // Registry time known only to within `uncertaintyMS` above its lower
  // bound, as after a slow time exchange.
  void WidenRegistryTimeUncertainty(std::uint64_t uncertaintyMS) {
    ASSERT_FALSE(pkg->registryTime()->bind(
        base::Context::Background(),
        {[uncertaintyMS]() -> base::Result<cspregistryv2::registryTimeBounds> {
           const std::uint64_t now = std::uint64_t(*base::SystemWallClock().Now().UnixMillis());
           return cspregistryv2::registryTimeBounds{AtMS(now - 20), AtMS(now + uncertaintyMS)};
         },
         [](const base::Context&) { return base::Error(); }},
        registry.Endpoint().EndpointID.view()));
  }
  std::optional<rv2::TargetRoute> Route() const {
    return registry.StoredRoute(Companion().Realm, Companion().PublicID,
                                projection.ArtifactChannel);
  }

  // The served connections of one operation, once the fake is idle.
  std::vector<testkit::RegistryConnection> Served(std::string_view operation) {
    EXPECT_TRUE(registry.WaitForIdle());
    std::vector<testkit::RegistryConnection> out;
    for (auto& c : registry.Connections())
      if (c.operation == operation) out.push_back(std::move(c));
    return out;
  }
  // The publication bodies the companion sent, as the fake decoded them.
  std::vector<rv2::targetRoutePublicationBody> Publications() {
    std::vector<rv2::targetRoutePublicationBody> out;
    for (const auto& c : Served(rv2::kOpTargetRoutePublish)) {
      auto request = rv2::ParseRequest(c.encodedRequest);
      EXPECT_TRUE(request);
      if (!request) continue;
      auto body = rv2::decodeTargetRoutePublication(request->Payload.view(), request->Audience);
      EXPECT_TRUE(body);
      if (body) out.push_back(std::move(*body));
    }
    return out;
  }
  // One lookup and one publication of the connection's relay replacing
  // `expected`, now stored at the fake.
  void ExpectPublishedAfter(std::uint64_t expected) {
    // (The owned lookup asks again after a route-absent answer.)
    EXPECT_FALSE(Served(rv2::kOpTargetRouteLookup).empty());
    auto sent = Publications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ExpectedRevision, expected);
    EXPECT_EQ(sent[0].Route.Revision, expected + 1);
    EXPECT_TRUE(sent[0].Route.Target.Equal(Companion()));
    EXPECT_EQ(sent[0].Route.Channel, projection.ArtifactChannel);
    EXPECT_EQ(sent[0].Route.SecurityRelay.EndpointID, scene.Trust.RelayEndpoint().EndpointID);
    // Stamped at the scene's lower bound of Registry time, 20 ms behind.
    EXPECT_GE(sent[0].Route.PreparedAtMS + 20, nowMS);
    EXPECT_LE(sent[0].Route.PreparedAtMS,
              std::uint64_t(*base::SystemWallClock().Now().UnixMillis()));
    auto stored = Route();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Revision, expected + 1);
    EXPECT_EQ(stored->SecurityRelay.EndpointID, scene.Trust.RelayEndpoint().EndpointID);
  }
};

TEST_F(ProductRoutePublicationTest, WithoutARoutePublishesRevisionOne) {
  auto connection = Running();
  registry.ClearConnections();
  ASSERT_FALSE(pkg->publishPreparedProductRoute(base::Context::Background(), connection));
  ExpectPublishedAfter(0);
}

TEST_F(ProductRoutePublicationTest, ARouteNamingAnotherRelayGetsTheNextRevision) {
  registry.AddRoute(Stored(OtherRelay(), 6));
  auto connection = Running();
  registry.ClearConnections();
  ASSERT_FALSE(pkg->publishPreparedProductRoute(base::Context::Background(), connection));
  ExpectPublishedAfter(6);
}

TEST_F(ProductRoutePublicationTest, LeavesARouteNamingTheRelayAlone) {
  registry.AddRoute(Stored(scene.Trust.RelayEndpoint(), 3));
  auto connection = Running();
  registry.ClearConnections();

  ASSERT_FALSE(pkg->publishPreparedProductRoute(base::Context::Background(), connection));
  // And again: the same relay changes nothing.
  ASSERT_FALSE(pkg->publishPreparedProductRoute(base::Context::Background(), connection));

  EXPECT_EQ(Served(rv2::kOpTargetRouteLookup).size(), 2u);
  EXPECT_TRUE(Served(rv2::kOpTargetRoutePublish).empty());
  ASSERT_TRUE(Route());
  EXPECT_EQ(Route()->Revision, 3u);
}

TEST_F(ProductRoutePublicationTest, AJustPublishedRouteIsCurrentForTheNextPublication) {
  // The route is stamped no later than the Registry's own time, so a lookup
  // answered right after the publication still accepts it, however wide
  // the companion's view of Registry time is.
  WidenRegistryTimeUncertainty(5000);
  auto connection = Running();
  registry.ClearConnections();

  ASSERT_FALSE(pkg->publishPreparedProductRoute(base::Context::Background(), connection));
  const base::Error again =
      pkg->publishPreparedProductRoute(base::Context::Background(), connection);
  EXPECT_FALSE(again) << again.Message();

  EXPECT_EQ(Served(rv2::kOpTargetRoutePublish).size(), 1u);
  auto stored = Route();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Revision, 1u);
  EXPECT_LE(stored->PreparedAtMS, std::uint64_t(*base::SystemWallClock().Now().UnixMillis()));
}

TEST_F(ProductRoutePublicationTest, RefusesARouteOfAnotherTarget) {
  // The same identity number re-registered: another binding.
  rv2::TargetRoute foreign = Stored(OtherRelay(), 4);
  foreign.Target.Generation += 1;
  registry.AddRoute(foreign);
  auto connection = Running();
  registry.ClearConnections();

  EXPECT_ERROR(pkg->publishPreparedProductRoute(base::Context::Background(), connection),
               ErrRouteOwnerChanged);
  EXPECT_EQ(Served(rv2::kOpTargetRouteLookup).size(), 1u);
  EXPECT_TRUE(Served(rv2::kOpTargetRoutePublish).empty());
  ASSERT_TRUE(Route());
  EXPECT_EQ(Route()->Revision, 4u);
}

TEST_F(ProductRoutePublicationTest, AConnectionNotReadyFailsBeforeAnyRegistryConnection) {
  registry.ClearConnections();
  auto c = std::make_shared<cspcompanionrecords::activeProductConnection>();
  c->lease = lease;
  c->connection = scene.Connection;
  c->trust = scene.Trust;
  c->postJoin = owner;
  c->initialRelayStarted = true;
  ASSERT_FALSE(pkg->installProductConnection(c, nullptr));
  // Current, not claimed for a run.
  EXPECT_ERROR(pkg->publishPreparedProductRoute(base::Context::Background(), c),
               ErrRouteRelayNotReady);
  // Running, its post-join owner not claimed.
  ASSERT_TRUE(pkg->claimProductConnectionForRun());
  EXPECT_ERROR(pkg->publishPreparedProductRoute(base::Context::Background(), c),
               ErrRouteRelayNotReady);
  // Claimed, its initial relay not started.
  ASSERT_TRUE(pkg->claimProductPostJoinOwner());
  c->initialRelayStarted = false;
  EXPECT_ERROR(pkg->publishPreparedProductRoute(base::Context::Background(), c),
               ErrRouteRelayNotReady);
  EXPECT_ERROR(pkg->publishPreparedProductRoute(base::Context::Background(), nullptr),
               ErrRoutePublicationUnavailable);

  EXPECT_TRUE(registry.WaitForIdle());
  EXPECT_TRUE(registry.Connections().empty());
}

TEST_F(ProductRoutePublicationTest, AnEndedContextGivesItsOwnError) {
  auto connection = Running();
  registry.ClearConnections();
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_ERROR(pkg->publishPreparedProductRoute(ended, connection), base::ErrCanceled);
  EXPECT_TRUE(registry.WaitForIdle());
  EXPECT_TRUE(registry.Connections().empty());
}

TEST_F(ProductRoutePublicationTest, TriesThePublicationTwiceWhileTheContextLives) {
  auto connection = Running();
  registry.SetFault({.fault = testkit::RegistryFault::kUnavailable,
                     .operation = std::string(rv2::kOpTargetRoutePublish)});
  registry.ClearConnections();

  EXPECT_ERROR(pkg->publishPreparedProductRoute(base::Context::Background(), connection),
               ErrPreparedRoutePublicationFailed);
  EXPECT_EQ(Served(rv2::kOpTargetRoutePublish).size(), 2u);
  EXPECT_FALSE(Route());
}

TEST_F(ProductRoutePublicationTest, AContextEndingAfterAFailedExecutionGivesItsOwnError) {
  auto connection = Running();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The registry refuses the publication and the caller gives up meanwhile.
  registry.SetHandler(rv2::kOpTargetRoutePublish, [cancel = cancel](const testkit::RegistryCall&) {
    cancel();
    return testkit::RegistryAnswer::Unavailable();
  });
  registry.ClearConnections();

  const base::Error err = pkg->publishPreparedProductRoute(ctx, connection);
  EXPECT_ERROR(err, base::ErrCanceled);
  EXPECT_FALSE(base::Is(err, ErrPreparedRoutePublicationFailed));
  EXPECT_EQ(Served(rv2::kOpTargetRoutePublish).size(), 1u);
}

TEST_F(ProductRoutePublicationTest, ALookupFailureStopsThePublication) {
  auto connection = Running();
  registry.SetFault({.fault = testkit::RegistryFault::kBadSignature,
                     .operation = std::string(rv2::kOpTargetRouteLookup)});
  registry.ClearConnections();

  const base::Error err = pkg->publishPreparedProductRoute(base::Context::Background(), connection);
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, rv2::ErrTargetRouteAbsent));
  EXPECT_FALSE(base::Is(err, ErrPreparedRoutePublicationFailed));
  EXPECT_TRUE(Served(rv2::kOpTargetRoutePublish).empty());
}

TEST_F(ProductRoutePublicationTest, ConcurrentPublicationsOfOnePackagePublishOnce) {
  // Without serialisation both would find no route and publish revision 1,
  // and the loser would fail at the registry twice.
  auto connection = Running();
  registry.ClearConnections();
  std::latch start(2);
  base::Error errs[2];
  {
    std::vector<std::jthread> runs;
    for (base::Error& err : errs)
      runs.emplace_back([&] {
        start.arrive_and_wait();
        err = pkg->publishPreparedProductRoute(base::Context::Background(), connection);
      });
  }
  // The later one sees the earlier one's route as current.
  for (const base::Error& err : errs) EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Served(rv2::kOpTargetRoutePublish).size(), 1u);
  ASSERT_TRUE(Route());
  EXPECT_EQ(Route()->Revision, 1u);
}

}  // namespace
}  // namespace csplocalpackage

namespace csplocalpackage {
namespace {

// A package whose own companion identity is not the one the connection
// information was issued for.
class ProductRouteForeignIdentityTest : public testing_util::ProductRelaySceneTest {
 protected:
  ProductRouteForeignIdentityTest() { displayName = "another companion"; }
};

TEST_F(ProductRouteForeignIdentityTest, RefusesAConnectionIssuedForAnotherBinding) {
  auto c = std::make_shared<cspcompanionrecords::activeProductConnection>();
  c->lease = lease;
  c->connection = scene.Connection;
  c->trust = scene.Trust;
  c->postJoin = owner;
  c->initialRelayStarted = true;
  ASSERT_FALSE(pkg->installProductConnection(c, nullptr));
  ASSERT_TRUE(pkg->claimProductConnectionForRun());
  ASSERT_TRUE(pkg->claimProductPostJoinOwner());
  registry.ClearConnections();

  EXPECT_ERROR(pkg->publishPreparedProductRoute(base::Context::Background(), c),
               ErrRouteOwnershipUnavailable);
  EXPECT_TRUE(registry.WaitForIdle());
  EXPECT_TRUE(registry.Connections().empty());
}

}  // namespace
}  // namespace csplocalpackage
