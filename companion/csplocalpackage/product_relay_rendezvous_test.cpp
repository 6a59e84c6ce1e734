// The initial relay of a product connection against the fake registry and
// the fake relay (product mode, bound acknowledgement) on loopback: the
// companion's connection information names both (CompanionTrustWithRelay),
// the package holds that companion as its identity, its Registry time is
// bound, and the connection's issuance is recorded under a lease.
#include "companion/csplocalpackage/product_relay_rendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/testing/scripted_random.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionrecords/product_installation_admission.h"
#include "companion/cspcompanionrecords/product_relay_identity.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspwire/cbor.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;
using testkit::FakeRegistry;

// The ticket exchanges of the operations that have returned; the fake
// records a connection only once it has finished serving it.
std::size_t TicketCalls(const FakeRegistry& registry) {
  EXPECT_TRUE(registry.WaitForIdle());
  std::size_t n = 0;
  for (const auto& c : registry.Connections()) n += c.operation == "rendezvous_ticket";
  return n;
}

class ProductRelayRendezvousTest : public testing_util::ProductRelaySceneTest {
 protected:
  // The prepared connection made current, claimed for a run and its
  // post-join owner claimed, as a run holds it when it opens its relay.
  std::shared_ptr<cspcompanionrecords::activeProductConnection> Running() {
    auto c = SceneConnection();
    EXPECT_FALSE(pkg->installProductConnection(c, nullptr));
    EXPECT_TRUE(pkg->claimProductConnectionForRun());
    EXPECT_TRUE(pkg->claimProductPostJoinOwner());
    return c;
  }

  // Bytes both ways between the companion's stream and the relay's side.
  void CarriesBytes(cspcarrier::Conn& stream) {
    auto peer = ASSERT_VALUE(relay->NextPeer(5s));
    const std::string_view out = "ping";
    ASSERT_FALSE(stream.Write(base::AsBytes(out)).err);
    std::uint8_t buf[16];
    std::size_t got = 0;
    while (got < 8) {
      base::IOResult r = peer->Read(base::MutableByteView(buf + got, 8 - got));
      ASSERT_FALSE(r.err) << r.err;
      got += r.n;
    }
    EXPECT_EQ(base::AsString(base::ByteView(buf, 8)), std::string_view("\0\0\0\4ping", 8));
    ASSERT_FALSE(peer->Write(base::AsBytes(std::string_view("\0\0\0\4pong", 8))).err);
    base::IOResult r = stream.Read(buf);
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "pong");
    peer->Close();
  }
};

TEST_F(ProductRelayRendezvousTest, TheInitialRelayOpensOnceCarriesBytesAndMovesTheIssuanceOn) {
  auto connection = Running();
  auto stream = pkg->openProductInitialRelay(base::Context::Background(), connection);
  ASSERT_TRUE(stream) << stream.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
  ASSERT_NO_FATAL_FAILURE(CarriesBytes(**stream));
  EXPECT_EQ(TicketCalls(registry), 1u);

  // One attempt per connection: the second sends nothing to the Registry.
  registry.ClearConnections();
  EXPECT_RESULT_ERROR(pkg->openProductInitialRelay(base::Context::Background(), connection),
                      ErrProductRelayUnavailable);
  EXPECT_TRUE(registry.Connections().empty());

  ASSERT_FALSE(pkg->terminalizeOpenedProductRelay(connection));
  EXPECT_ERROR(pkg->issuance().requireActiveProjection(lease, projection),
               cspcompanionrecords::ErrIssuanceAuthorityUnavailable);
  EXPECT_ERROR(pkg->requireCurrentProductConnection(connection, true, lease),
               ErrProductConnectionAuthorityUnavailable);
  (*stream)->Close();
}

class ProductRelayOverWebSocketTest : public ProductRelayRendezvousTest {
 protected:
  void SetUp() override {
    webSocket = true;
    ProductRelayRendezvousTest::SetUp();
  }
};

TEST_F(ProductRelayOverWebSocketTest, TheInitialRelayOpensOverTheWebSocketCarrier) {
  auto stream = pkg->openProductInitialRelay(base::Context::Background(), Running());
  ASSERT_TRUE(stream) << stream.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
  ASSERT_FALSE((*stream)->Write(base::AsBytes(std::string_view("ping"))).err);
  std::string echoed;
  std::uint8_t buf[8];
  while (echoed.size() < 4) {
    base::IOResult r = (*stream)->Read(buf);
    ASSERT_FALSE(r.err) << r.err;
    echoed.append(base::AsString(base::ByteView(buf, r.n)));
  }
  EXPECT_EQ(echoed, "ping");
  (*stream)->Close();
}

TEST_F(ProductRelayRendezvousTest, OfTwoOpeningsAtOnceOnlyOneReachesTheRegistry) {
  auto connection = Running();
  base::Result<std::unique_ptr<cspcarrier::Conn>> results[2] = {base::Fail("not run"),
                                                                base::Fail("not run")};
  {
    std::jthread a([&] {
      results[0] = pkg->openProductInitialRelay(base::Context::Background(), connection);
    });
    results[1] = pkg->openProductInitialRelay(base::Context::Background(), connection);
  }
  const int opened = int(bool(results[0])) + int(bool(results[1]));
  EXPECT_EQ(opened, 1);
  for (auto& r : results) {
    if (r) {
      (*r)->Close();
    } else {
      EXPECT_ERROR(r.error(), ErrProductRelayUnavailable);
    }
  }
  EXPECT_EQ(TicketCalls(registry), 1u);
}

TEST_F(ProductRelayRendezvousTest, ATicketExecutionIsTriedTwiceAndNeverAThirdTime) {
  std::atomic<int> refusals{1};
  registry.SetHandler("rendezvous_ticket", [&](const testkit::RegistryCall& call) {
    if (refusals.fetch_sub(1) > 0) return testkit::RegistryAnswer::Unavailable();
    return registry.RendezvousTicket(call);
  });
  auto stream = pkg->openProductInitialRelay(base::Context::Background(), Running());
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(TicketCalls(registry), 2u);
  (*stream)->Close();
}

TEST_F(ProductRelayRendezvousTest, BothTicketExecutionsFailing) {
  registry.SetHandler("rendezvous_ticket", [](const testkit::RegistryCall&) {
    return testkit::RegistryAnswer::Unavailable();
  });
  auto stream = pkg->openProductInitialRelay(base::Context::Background(), Running());
  ASSERT_FALSE(stream);
  const auto* stage = base::As<cspcompanionrecords::ProductConnectionStageError>(stream.error());
  ASSERT_NE(stage, nullptr) << stream.error();
  EXPECT_EQ(stage->Stage, "ticket_execute");
  EXPECT_EQ(TicketCalls(registry), 2u);
  EXPECT_EQ(relay->DialledBefore(), 0u);
}

TEST_F(ProductRelayRendezvousTest, TheProofNamesTheConnectionForAtMostFiveMinutes) {
  auto connection = Running();
  auto proof =
      ASSERT_VALUE(pkg->prepareProductEndpointProof(base::Context::Background(), connection, true));
  auto verified = ASSERT_VALUE(cspregistryv2::VerifyRendezvousProof(proof, registry.Audience()));
  const cspregistryv2::RendezvousRegistrationBody& body = verified.Body;
  const base::Bytes companion = ASSERT_VALUE(cspwire::Marshal(scene.Issuer.Companion));
  const base::Bytes manifest = ASSERT_VALUE(cspwire::Marshal(scene.Trust.Manifest()));
  EXPECT_EQ(body.Domain, "QS Relay registration proof v2");
  EXPECT_EQ(body.Version, 2u);
  EXPECT_EQ(body.Role, "endpoint");
  EXPECT_EQ(base::ToBytes(body.ConnectionInfoID.view()),
            base::ToBytes(base::ByteView(scene.Trust.ConnectionInfoID())));
  EXPECT_EQ(base::ToBytes(body.RouteHandle.view()),
            base::ToBytes(base::ByteView(scene.Trust.RouteHandle())));
  EXPECT_EQ(base::ToBytes(body.ServiceManifestSHA256.view()),
            base::ToBytes(base::ByteView(base::crypto::Sha256(manifest))));
  EXPECT_EQ(body.RelayEndpointID, scene.Trust.RelayEndpoint().EndpointID);
  EXPECT_EQ(base::ToBytes(body.CompanionBindingSHA256.view()),
            base::ToBytes(base::ByteView(base::crypto::Sha256(companion))));
  EXPECT_EQ(base::ToBytes(body.RequesterBinding.view()), base::ToBytes(base::ByteView(companion)));
  EXPECT_EQ(base::ToBytes(body.CompanionBinding.view()), base::ToBytes(base::ByteView(companion)));
  EXPECT_EQ(body.Challenge.Action, "rendezvous_endpoint");
  EXPECT_EQ(body.Challenge.PublicID, scene.Issuer.Companion.PublicID);
  // IssuedAtMS is Registry time's lower bound; the proof ends no later than
  // five minutes on and than the connection.
  EXPECT_LE(body.IssuedAtMS + 20, std::uint64_t(*base::SystemWallClock().Now().UnixMillis()));
  EXPECT_EQ(body.ExpiresAtMS,
            std::min(body.IssuedAtMS + 300000, scene.Trust.ConnectionExpiresAtMS()));
}

TEST(ProductEndpointProofLifetime, TheConnectionsExpiryBoundsTheProof) {
  const auto at1000 = base::WallTime::FromUnixMillis(1000);
  EXPECT_EQ(ASSERT_VALUE(cspcompanionrecords::endpointProofLifetime(at1000, 200000)).expiresAtMS,
            200000u);
  EXPECT_EQ(ASSERT_VALUE(cspcompanionrecords::endpointProofLifetime(at1000, 200000)).issuedAtMS,
            1000u);
  EXPECT_EQ(ASSERT_VALUE(cspcompanionrecords::endpointProofLifetime(at1000, 86400000)).expiresAtMS,
            301000u);
  for (std::uint64_t expiry : {std::uint64_t(1000), std::uint64_t(999), std::uint64_t(0)}) {
    SCOPED_TRACE(expiry);
    EXPECT_RESULT_ERROR(cspcompanionrecords::endpointProofLifetime(at1000, expiry),
                        cspcompanionrecords::ErrRelayRegistrationLifetime);
  }
}

// The package's identity differs from the trust's companion in its display
// name alone.
class ProductRelayForeignIdentityTest : public ProductRelayRendezvousTest {
 protected:
  void SetUp() override {
    displayName = "Back office";
    ProductRelayRendezvousTest::SetUp();
  }
};

TEST_F(ProductRelayForeignIdentityTest, AProofForABindingThatDiffersIsRefused) {
  auto connection = Running();
  registry.ClearConnections();
  EXPECT_RESULT_ERROR(
      pkg->prepareProductEndpointProof(base::Context::Background(), connection, true),
      cspcompanionrecords::ErrProductRelayIdentityUnavailable);
  EXPECT_TRUE(registry.Connections().empty());
}

TEST_F(ProductRelayRendezvousTest, CurrencyRefusals) {
  auto connection = Running();
  EXPECT_FALSE(pkg->requireCurrentProductConnection(connection, true, lease));
  cspcompanionrecords::activeIssuanceLease other;
  other.token.fill(0x5a);
  const struct {
    const char* name;
    bool claimed;
    cspcompanionrecords::activeIssuanceLease lease;
  } cases[] = {
      {"claimed flag differs", false, lease},
      {"no lease", true, cspcompanionrecords::activeIssuanceLease{}},
      {"another lease", true, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(pkg->requireCurrentProductConnection(connection, c.claimed, c.lease),
                 ErrProductConnectionAuthorityUnavailable);
  }
  EXPECT_ERROR(pkg->requireCurrentProductConnection(nullptr, true, lease),
               ErrProductConnectionAuthorityUnavailable);
  pkg->retireProductConnection(connection);
  EXPECT_TRUE(owner->Closed());
  EXPECT_ERROR(pkg->requireCurrentProductConnection(connection, true, lease),
               ErrProductConnectionAuthorityUnavailable);
  EXPECT_RESULT_ERROR(pkg->openProductInitialRelay(base::Context::Background(), connection),
                      ErrProductRelayUnavailable);
}

// Checks of one connection from several tasks at once (a run's Registry
// write beside its publication and its relay): every check passes, whichever
// reads the clocks first.
TEST_F(ProductRelayRendezvousTest, ConcurrentChecksOfOneConnectionAllPass) {
  auto connection = Running();
  constexpr int kTasks = 4;
  constexpr int kChecks = 50;
  std::atomic<int> refused{0};
  std::latch start(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kChecks; ++i)
          if (pkg->requireCurrentProductConnection(connection, true, lease)) ++refused;
      });
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_FALSE(pkg->requireCurrentProductConnection(connection, true, lease));
}

TEST_F(ProductRelayRendezvousTest, AConnectionRetiredWhileTheRelayIsRecordedEndsItsOwner) {
  auto connection = Running();
  auto stream = ASSERT_VALUE(pkg->openProductInitialRelay(base::Context::Background(), connection));
  // The run retires the connection while the issuance store records the
  // opened relay (at its clock reading).
  clock->Arm([&] { pkg->retireProductConnection(connection); });
  EXPECT_ERROR(pkg->terminalizeOpenedProductRelay(connection), ErrOpenedRelayOwnerEnded);
  // The record moved on all the same.
  EXPECT_ERROR(pkg->issuance().requireActiveProjection(lease, projection),
               cspcompanionrecords::ErrIssuanceAuthorityUnavailable);
  stream->Close();
}

// Closing the package ends the running connection and the one prepared
// beside it: both post-join owners are closed and nothing stays current.
TEST_F(ProductRelayRendezvousTest, ClosingThePackageClosesItsConnectionsOwners) {
  auto running = Running();
  running->ready = true;  // as its run marks it; no other task runs here
  auto prepared = std::make_shared<cspcompanionrecords::activeProductConnection>();
  auto preparedOwner = std::make_shared<testkit::FakePostJoinOwner>();
  prepared->postJoin = preparedOwner;
  prepared->envelope = base::Bytes(16, 0x5e);
  ASSERT_FALSE(pkg->installProductConnection(prepared, running));
  EXPECT_FALSE(pkg->Close());
  EXPECT_TRUE(owner->Closed());
  EXPECT_TRUE(preparedOwner->Closed());
  EXPECT_FALSE(prepared->postJoin);
  EXPECT_TRUE(prepared->envelope.empty());
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
}

TEST_F(ProductRelayRendezvousTest, TheCompanionsAdmissionComesFromItsOwnRelease) {
  const base::WallTime now = base::SystemWallClock().Now();
  EXPECT_TRUE(productRelayAdmission(now, release));
  EXPECT_RESULT_ERROR(productRelayAdmission(base::WallTime(), release),
                      ErrManufacturerAdmissionUnavailable);
  // Another product's release is not the companion's.
  auto other = ASSERT_VALUE(
      cspproductrelease::Verify(trust.TestControllerRelease("qs-link"), trust.PublicKey("root-a")));
  EXPECT_RESULT_ERROR(productRelayAdmission(now, other), ErrManufacturerAdmissionUnavailable);
}

}  // namespace
}  // namespace csplocalpackage
