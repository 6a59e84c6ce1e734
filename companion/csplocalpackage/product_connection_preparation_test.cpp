// Product connection preparation end to end against the fake registry on
// loopback, the embedded values swapped for a set naming it: the copy text
// read by an independent script and the controller-side decoder, the
// one-connection rule with its replacement, the race of two preparations,
// abandon and the claims, and the adoption of the issued document after a
// restart.
#include "companion/csplocalpackage/product_connection_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/ct.h"
#include "base/encoding.h"
#include "base/sync.h"
#include "base/testing/scripted_random.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/produced_connection_issuance.h"
#include "companion/csplocalpackage/produced_issuance_node.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"
#include "testkit/python_peer.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage {
namespace {

namespace cci = cspconnectioninfo;
using testkit::FakeRegistry;

base::WallTime AtMS(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

using testing_util::ProductConnectionPreparationTest;

TEST_F(ProductConnectionPreparationTest, TheCopyTextVerifiesIndependentlyAndForAController) {
  TESTKIT_REQUIRE_PYTHON3("cbor2", "cryptography");
  // The node statement ends first: it bounds the document.
  node.expiresAtMS = nowMS + 120000;
  registry.SetSecurityNode(node);
  auto publication = ASSERT_VALUE(Prepare());
  EXPECT_EQ(publication.RelayAddress(), "127.0.0.1:" + std::to_string(kRelayPort));
  const std::string text = ASSERT_VALUE(publication.CopyText());

  auto seen = testkit::RunPythonLines(
      std::string(QS_SOURCE_ROOT) +
      "/companion/csplocalpackage/testdata/verify_copy_text.py '" + text + "'");
  ASSERT_EQ(seen["exit"], "0");
  EXPECT_EQ(seen["envelope_keys"], "1,2");
  EXPECT_EQ(seen["envelope_canonical"], "yes");
  EXPECT_EQ(seen["body_canonical"], "yes");
  EXPECT_EQ(seen["signature_size"], "64");
  EXPECT_EQ(seen["signature"], "valid");
  EXPECT_EQ(seen["domain"], "QS_phone-free_Link_connection_information_v1");
  EXPECT_EQ(seen["version"], "1");
  EXPECT_EQ(seen["profile"], "link_join_v1");
  EXPECT_EQ(seen["companion_key"], base::ToHex(companion.IdentityKey));
  const std::uint64_t issuedAt = std::stoull(seen["issued_at_ms"]);
  const std::uint64_t expiresAt = std::stoull(seen["expires_at_ms"]);
  EXPECT_EQ(expiresAt,
            std::min({issuedAt + 300000, bootstrap.MaximumStatementExpiryMS(), node.expiresAtMS}));

  // The controller-side decoder takes it, and it is fresh now.
  auto decoded = ASSERT_VALUE(cci::DecodeCopy(text));
  EXPECT_EQ(base::ToHex(decoded.body.ConnectionInfoID), seen["connection_info_id"]);
  EXPECT_EQ(base::ToHex(decoded.body.RouteHandle), seen["route_handle"]);
  const std::uint64_t now = std::uint64_t(*base::SystemWallClock().Now().UnixMillis());
  EXPECT_LE(decoded.body.IssuedAtMS, now + 1000);
  EXPECT_GT(decoded.body.ExpiresAtMS, now);
  EXPECT_EQ(publication.Bytes(), ASSERT_VALUE(cspwire::Marshal(decoded.envelope)));
}

TEST_F(ProductConnectionPreparationTest, OneConnectionUntilReadyThenReplacedUpToTwoRunning) {
  auto first = ASSERT_VALUE(Prepare());
  EXPECT_RESULT_ERROR(Prepare(), ErrProductConnectionAlreadyPrepared);
  auto firstRun = RunReady();
  // Ready with one running: a second may be prepared; the active document
  // is adopted, not issued again.
  auto second = ASSERT_VALUE(Prepare());
  EXPECT_EQ(second.Bytes(), first.Bytes());
  EXPECT_RESULT_ERROR(Prepare(), ErrProductConnectionAlreadyPrepared);
  auto secondRun = RunReady();
  ASSERT_NE(secondRun, firstRun);
  EXPECT_RESULT_ERROR(Prepare(), ErrProductConnectionAlreadyPrepared);
  // A retired run makes room again.
  pkg->retireProductConnection(firstRun);
  EXPECT_TRUE(Prepare());
}

TEST_F(ProductConnectionPreparationTest, ThePreparationThatInstallsSecondLosesTheRace) {
  auto first = ASSERT_VALUE(Prepare());
  auto firstRun = RunReady();
  // The next preparation passes its check over the ready connection, then
  // is held in its node lookup while another prepares and installs.
  base::Signal held, release;
  std::atomic<int> lookups{0};
  registry.SetHandler("security_node_trust", [&](const testkit::RegistryCall& call) {
    if (lookups++ == 0) {
      held.Notify();
      EXPECT_FALSE(release.Wait(base::Context::Background()));
    }
    return registry.SecurityNodeTrust(call);
  });
  auto slow = std::async(std::launch::async, [&] { return Prepare(); });
  // Let go on every way out, so that a failed assertion below cannot leave
  // the held preparation (and the future's destructor) waiting for ever.
  struct letGo {
    base::Signal& signal;
    ~letGo() { signal.Notify(); }
  } releaseOnExit{release};
  ASSERT_FALSE(held.Wait(base::Context::Background()));
  auto winner = ASSERT_VALUE(Prepare());
  release.Notify();
  EXPECT_RESULT_ERROR(slow.get(), ErrProductConnectionRaced);
  // The winner stays the current connection.
  EXPECT_TRUE(pkg->AbandonPreparedProductConnection(winner));
}

TEST_F(ProductConnectionPreparationTest, TwoFreePreparationsGiveExactlyOneConnection) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto run = [&] {
    start.wait();
    return Prepare();
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  go.set_value();
  std::array<base::Result<cspcompanionrecords::ConnectionInfoPublication>, 2> results{a.get(),
                                                                                      b.get()};
  const auto won =
      std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
  EXPECT_EQ(won, 1);
  for (const auto& r : results) {
    if (r) continue;
    // Raced at the install, displaced at the Registry by the other's later
    // registration, or begun after the other had installed.
    const base::Error& err = r.error();
    EXPECT_TRUE(base::Is(err, ErrProductConnectionRaced) ||
                base::Is(err, cspcompanionrecords::ErrProducerRegistrationUnavailable) ||
                base::Is(err, ErrIssuanceAdoptedAuthority) ||
                base::Is(err, ErrIssuanceFinalAuthority) ||
                base::Is(err, ErrProductConnectionAlreadyPrepared))
        << err.Message();
  }
}

TEST_F(ProductConnectionPreparationTest, AbandonTakesOnlyTheUnclaimedPreparedConnection) {
  auto prepared = ASSERT_VALUE(Prepare());
  const cci::FixedServiceEndpoint relay = registry.SecurityNodeEndpoint();
  base::Bytes flipped = prepared.Bytes();
  flipped.back() ^= 1;
  base::Bytes shorter = prepared.Bytes();
  shorter.pop_back();
  EXPECT_FALSE(pkg->AbandonPreparedProductConnection(
      cspcompanionrecords::ConnectionInfoPublication(flipped, relay)));
  EXPECT_FALSE(pkg->AbandonPreparedProductConnection(
      cspcompanionrecords::ConnectionInfoPublication(shorter, relay)));
  EXPECT_FALSE(
      pkg->AbandonPreparedProductConnection(cspcompanionrecords::ConnectionInfoPublication()));
  EXPECT_TRUE(pkg->AbandonPreparedProductConnection(prepared));
  EXPECT_FALSE(pkg->AbandonPreparedProductConnection(prepared));
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);

  // The run claim comes first: after the owner's claim it is refused, and
  // once the owner is given back it holds; then abandon refuses.
  auto again = ASSERT_VALUE(Prepare());
  auto owner = ASSERT_VALUE(pkg->claimProductPostJoinOwner());
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
  pkg->releaseProductPostJoinOwner(owner);
  auto running = ASSERT_VALUE(pkg->claimProductConnectionForRun());
  EXPECT_FALSE(pkg->AbandonPreparedProductConnection(again));
  // Readiness needs a running connection that still holds its owner.
  pkg->retireProductConnection(running);
  EXPECT_ERROR(pkg->markProductConnectionReady(running), ErrProductReadinessOwnerUnavailable);
}

TEST_F(ProductConnectionPreparationTest, ARestartAdoptsTheActiveDocumentOnItsNode) {
  auto before = ASSERT_VALUE(Prepare());
  const std::string text = ASSERT_VALUE(before.CopyText());

  struct Row {
    std::string name;
    std::function<void(FakeRegistry::SecurityNode&)> change;
    base::Error want;
  };
  const std::vector<Row> rows = {
      {"another node", [](auto& n) { n.nodeID = "node-2.eu_west"; }, ErrPendingNodeApprovalChanged},
      {"another revision", [](auto& n) { n.nodeRevision = 2; }, ErrPendingNodeApprovalChanged},
      {"another endpoint", [](auto& n) { n.relay = Relay(kRelayPort + 1); },
       ErrPendingNodeEndpointChanged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    FakeRegistry::SecurityNode changed = node;
    row.change(changed);
    registry.SetSecurityNode(changed);
    EXPECT_RESULT_ERROR(Prepare(), row.want);
  }
  ASSERT_NO_FATAL_FAILURE(Reopen());
  registry.SetSecurityNode(node);
  auto after = ASSERT_VALUE(Prepare());
  EXPECT_EQ(ASSERT_VALUE(after.CopyText()), text);
  EXPECT_EQ(after.Bytes(), before.Bytes());
}

TEST_F(ProductConnectionPreparationTest,
       IssuanceAdoptsTheActiveDocumentAndServesOneDocumentPerRegistration) {
  auto time = ASSERT_VALUE(cspcompanionrecords::packagedRegistryTimeClientAt(AtMS(nowMS)));
  ASSERT_FALSE(time->Refresh(base::Context::Background()));
  auto producer = ASSERT_VALUE(
      pkg->selectProducerRelayWithTime(base::Context::Background(), *time, bootstrap, companion));
  auto release = ASSERT_VALUE(cspcompanionrecords::loadEmbeddedProducerRelease(
      ASSERT_VALUE(pkg->RegistryTime()), producer));
  auto token = ASSERT_VALUE(
      pkg->producer().registerProducerCompanion(base::Context::Background(), producer));

  // Another product's release, or none, is refused before anything is read.
  auto link = ASSERT_VALUE(
      cspproductrelease::Verify(trust.TestControllerRelease("qs-link"), trust.PublicKey("root-a")));
  EXPECT_RESULT_ERROR(pkg->prepareProducedConnectionIssuance(token, producer, link),
                      ErrIssuanceProducerUnavailable);
  EXPECT_RESULT_ERROR(pkg->prepareProducedConnectionIssuance(token, producer, {}),
                      ErrIssuanceProducerUnavailable);

  auto issued = ASSERT_VALUE(pkg->prepareProducedConnectionIssuance(token, producer, release));
  EXPECT_FALSE(base::crypto::IsAllZero(issued.lease.token));
  // Active: the same document again, under the same registration.
  auto adopted = ASSERT_VALUE(pkg->prepareProducedConnectionIssuance(token, producer, release));
  EXPECT_EQ(adopted.envelopeBytes, issued.envelopeBytes);

  // Once the document's relay opened it is no longer active; the
  // registration that served it serves no new one.
  auto sample = ASSERT_VALUE(pkg->issuance().sample());
  auto projection = ASSERT_VALUE(verifyProducedIssuanceEnvelope(
      issued.envelopeBytes, sample.wall, base::Duration(sample.continuous), producer));
  ASSERT_FALSE(pkg->issuance().terminalizeOpenedRelay(adopted.lease, projection));
  EXPECT_RESULT_ERROR(pkg->prepareProducedConnectionIssuance(token, producer, release),
                      ErrIssuanceRegistrationConsumed);
  // A fresh registration issues a new document.
  auto fresh = ASSERT_VALUE(
      pkg->producer().registerProducerCompanion(base::Context::Background(), producer));
  auto next = ASSERT_VALUE(pkg->prepareProducedConnectionIssuance(fresh, producer, release));
  EXPECT_NE(next.envelopeBytes, issued.envelopeBytes);
  // The old registration is no longer the package's.
  EXPECT_RESULT_ERROR(pkg->prepareProducedConnectionIssuance(token, producer, release),
                      cspcompanionrecords::ErrProducerRegistrationUnavailable);
}

// ---- Publication ------------------------------------------------------------

TEST(ConnectionInfoPublicationTest, RelayCarriers) {
  const base::WallTime at = AtMS(1'700'000'000'000);
  const cspcarrier::WallClockFunc now = [at] { return at; };
  cci::FixedServiceEndpoint wss = cspcarrier::testing::LoopbackEndpoint(
      cci::kServiceRelay, cci::kCarrierWSS, 443, cspcarrier::testing::PrivateProfile("relay.test"));
  cci::FixedServiceEndpoint none = wss;
  none.Carrier.clear();
  none.TLS.reset();
  cci::FixedServiceEndpoint tcp = wss;
  tcp.Carrier = "tcp";
  cci::FixedServiceEndpoint v6 = wss;
  v6.Host = "::1";

  EXPECT_TRUE(ASSERT_VALUE(cspcompanionrecords::ConnectionInfoPublication(base::Bytes(3, 1), none)
                               .RelayCarriers(now))
                  .empty());
  EXPECT_RESULT_ERROR(
      cspcompanionrecords::ConnectionInfoPublication(base::Bytes(3, 1), tcp).RelayCarriers(now),
      cspcompanionrecords::ErrProductRelayCarrierUnavailable);
  EXPECT_RESULT_ERROR(
      cspcompanionrecords::ConnectionInfoPublication(base::Bytes(3, 1), wss).RelayCarriers(nullptr),
      cspcompanionrecords::ErrProductRelayCarrierUnavailable);
  EXPECT_RESULT_ERROR(
      cspcompanionrecords::ConnectionInfoPublication(base::Bytes(3, 1), wss).RelayCarriers([] {
        return base::WallTime();
      }),
      cspcompanionrecords::ErrProductRelayCarrierUnavailable);

  cspcompanionrecords::ConnectionInfoPublication six(base::Bytes(3, 1), v6);
  EXPECT_EQ(six.RelayAddress(), "[::1]:443");
  auto carriers = ASSERT_VALUE(six.RelayCarriers(now));
  ASSERT_EQ(carriers.size(), 1u);
  EXPECT_EQ(carriers[0].Endpoint, v6);
  EXPECT_EQ(carriers[0].Now(), at);
  EXPECT_EQ(cspcompanionrecords::productRelayAddress(wss), "127.0.0.1:443");
}

TEST(ConnectionInfoPublicationTest, CopyTextNeedsOneExactSignedEnvelope) {
  EXPECT_RESULT_ERROR(cspcompanionrecords::ConnectionInfoPublication().CopyText(),
                      cspcompanionrecords::ErrProductPublicationRejected);
  EXPECT_RESULT_ERROR(
      cspcompanionrecords::ConnectionInfoPublication(base::Bytes{0xa0}, cci::FixedServiceEndpoint())
          .CopyText(),
      cspcompanionrecords::ErrProductPublicationRejected);
}

// ---- Connection identity ----------------------------------------------------

TEST(GenerateConnectionIdentityTest, RefusesZeroAndRepeatedDraws) {
  const base::Bytes zero(32, 0), a(32, 0x11), b(32, 0x22);
  auto concat = [](std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    std::string name;
    base::Bytes draws;
    base::Error want;
  };
  const std::vector<Row> rows = {
      {"zero id", concat({zero, b}), ErrConnectionInfoIDUnavailable},
      {"zero route", concat({a, zero}), ErrConnectionRouteUnavailable},
      {"route equals id", concat({a, a}), ErrConnectionRouteUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::ScriptedRandom random(row.draws);
    EXPECT_RESULT_ERROR(generateConnectionIdentity(random), row.want);
  }
  base::ScriptedRandom random(concat({a, b}));
  auto identity = ASSERT_VALUE(generateConnectionIdentity(random));
  EXPECT_TRUE(std::ranges::equal(identity.connectionInfoID, a));
  EXPECT_TRUE(std::ranges::equal(identity.routeHandle, b));
}

}  // namespace
}  // namespace csplocalpackage
