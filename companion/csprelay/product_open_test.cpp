// Opening product channels end to end: the real registry client over a real
// trust store executes the rendezvous ticket against the fake registry, and
// the opening registers at the fake relay over TCP or wss.
#include "companion/csprelay/product_open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/relay_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;
namespace carrier_testing = cspcarrier::testing;
using testkit::FakeRegistry;

class ProductOpenTest : public testing::Test, protected cspregistryv2::authenticatedWorld {
 protected:
  // The fake relay (checking tickets of the fake registry's preferred key),
  // a companion whose connection information names it, and its client.
  void World(testkit::FakeRelayOptions o, bool wss = false) {
    o.verifyTicket = true;
    o.ticketAudience = "registry.test";
    o.ticketKeyID = trust.RegistryKeyID(FakeRegistry::kPreferredKeyName, o.ticketAudience);
    o.ticketPublicKey = base::ToBytes(trust.PublicKey(FakeRegistry::kPreferredKeyName));
    if (wss) RelayWSS(o);
    relay = ASSERT_VALUE(testkit::FakeRelay::Start(o));
    relayEndpoint = trust.SecurityNodeRelay(carrier_testing::LoopbackEndpoint(
        cspconnectioninfo::kServiceRelay, wss ? cspconnectioninfo::kCarrierWSS : "", relay->Port(),
        wss ? std::optional(RelayTLSProfile()) : std::nullopt));
    ASSERT_FALSE(Start());
    connection = Issue();
    client = ASSERT_VALUE(cspregistryv2::NewAuthenticatedConnectionClient(
        connection.Connection, trustStore, connection.Trust));
  }

  // One executed rendezvous ticket of the companion.
  cspregistryv2::RelayAuthorization Authorization() {
    auto proof = ASSERT_VALUE(CompanionProof(*client, connection.Trust));
    auto prepared = ASSERT_VALUE(cspregistryv2::PrepareRendezvousTicket(*client, proof));
    return ASSERT_VALUE(
        cspregistryv2::ExecuteRendezvousTicket(*client, base::Context::Background(), prepared));
  }

  std::shared_ptr<PossessionCapability> Capability() {
    return ASSERT_VALUE(NewPossessionCapability(CompanionKey(), producer.Companion));
  }
  base::Result<std::unique_ptr<cspcarrier::Conn>> Open(
      const cspregistryv2::RelayAuthorization& a,
      const cspproductadmission::Admission* admission = nullptr) {
    return openProduct(base::Context::Background(), *client, Capability(), connection.Trust, a,
                       admission);
  }
  ClientConfig Config(ContinuousClock* clock) {
    return {&SystemResolver(), &SystemDialer(), clock, [this] { return client->TimeNow(); },
            nullptr};
  }

  static void Echoes(cspcarrier::Conn& stream) {
    ASSERT_EQ(stream.Write(base::AsBytes("ping")).n, 4);
    std::uint8_t buf[8];
    base::IOResult r = stream.Read(buf);
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "ping");
  }

  std::unique_ptr<testkit::FakeRelay> relay;
  cspconnectioninfo::ProducedConnection connection;
  std::shared_ptr<cspregistryv2::Client> client;
};

TEST_F(ProductOpenTest, OverPlainTCP) {
  testkit::FakeRelayOptions o;
  o.echo = true;
  World(o);
  auto capability = Capability();
  auto stream = openProduct(base::Context::Background(), *client, capability, connection.Trust,
                            Authorization(), nullptr);
  ASSERT_TRUE(stream) << stream.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
  Echoes(**stream);
  EXPECT_FALSE(capability->requesterBinding(base::Context::Background()));  // closed
  (*stream)->Close();
}

TEST_F(ProductOpenTest, OverTLSAndAWebSocketWithAPinnedPrivateCA) {
  testkit::FakeRelayOptions o;
  o.echo = true;
  World(o, /*wss=*/true);
  auto stream = Open(Authorization());
  ASSERT_TRUE(stream) << stream.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
  Echoes(**stream);
  (*stream)->Close();
}

TEST_F(ProductOpenTest, WithProductAdmission) {
  testkit::FakeRelayOptions o;
  o.echo = true;
  o.boundReleaseText = RelayReleaseText(trust);
  o.boundSigningKey = base::ToBytes(trust.Key(FakeRegistry::kPreferredKeyName).privateKey.view());
  World(o);
  auto admission = CompanionAdmissionOf(trust);
  auto stream = Open(Authorization(), &admission);
  ASSERT_TRUE(stream) << stream.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
  Echoes(**stream);
  (*stream)->Close();
}

TEST_F(ProductOpenTest, TheAuthorizationIsSpentByAFailedAttempt) {
  testkit::FakeRelayOptions o;
  o.fault = testkit::FakeRelayFault::kHangUpAfterChallenge;
  World(o);
  auto authorization = Authorization();
  auto first = Open(authorization);
  ASSERT_FALSE(first);
  EXPECT_ERROR(first.error(), ErrChannelUnavailable);
  EXPECT_EQ(relay->WaitSessions(1, 5s).size(), 1u);
  auto second = Open(authorization);
  ASSERT_FALSE(second);
  EXPECT_ERROR(second.error(), ErrChannelUnavailable);
  EXPECT_EQ(relay->DialledBefore(), 1u);  // never dialled again
}

TEST_F(ProductOpenTest, AContinuousClockJumpEndsTheOpening) {
  JumpingClock clock;
  testkit::FakeRelayOptions o;
  o.echo = true;
  o.fault = testkit::FakeRelayFault::kDripChallenge;  // about 270 ms
  // The clock jumps (a suspend) once the opening has sent its prelude.
  o.afterPrelude = [&clock] { clock.offsetNanos = std::chrono::nanoseconds(11s).count(); };
  World(o);
  auto authorization = Authorization();
  RegistryRelayAuthorizer registry(*client, authorization);
  auto stream = openWithProductAdmission(base::Context::Background(), &registry, Capability(),
                                         connection.Trust, Config(&clock), nullptr);
  ASSERT_FALSE(stream);
  EXPECT_ERROR(stream.error(), ErrChannelUnavailable);
}

// Runs the registry's attempt, then lets 10.1 s of continuous time pass
// before the opening's final check.
class LateRegistry final : public RelayAuthorizer {
 public:
  LateRegistry(RelayAuthorizer& inner, JumpingClock& clock) : inner_(inner), clock_(clock) {}
  base::WallTime TimeNow() const override { return inner_.TimeNow(); }
  base::Result<std::unique_ptr<cspcarrier::Conn>> RunCurrentRelayAuthorizationAttempt(
      const base::Context& ctx, const Attempt& attempt) override {
    auto stream = inner_.RunCurrentRelayAuthorizationAttempt(ctx, attempt);
    clock_.offsetNanos = std::chrono::nanoseconds(10100ms).count();
    return stream;
  }

 private:
  RelayAuthorizer& inner_;
  JumpingClock& clock_;
};

TEST_F(ProductOpenTest, AFinalCheckPastTheWindowClosesTheStream) {
  World(testkit::FakeRelayOptions());  // registered connections go to NextPeer
  auto authorization = Authorization();
  RegistryRelayAuthorizer registry(*client, authorization);
  JumpingClock clock;
  LateRegistry late(registry, clock);
  auto stream = openWithProductAdmission(base::Context::Background(), &late, Capability(),
                                         connection.Trust, Config(&clock), nullptr);
  ASSERT_FALSE(stream);
  auto peer = relay->NextPeer(5s);
  ASSERT_TRUE(peer) << peer.error();  // the relay had registered it
  std::uint8_t b;
  (*peer)->SetDeadline(base::SystemContinuousClock().Now() + 5s);
  EXPECT_TRUE((*peer)->Read(base::MutableByteView(&b, 1)).err);  // and it was closed
}

}  // namespace
}  // namespace csprelay
