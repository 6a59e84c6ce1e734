// Shared set-up of this package's tests: the companion's identity and
// capability, a registry-signed proof and ticket, product admissions and a
// fake relay configured to check them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/encoding.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/tls_profile.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/csprelay/attempt.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/possession.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace csprelay {

// This package's relay certificates (testdata/make-relay-certs.sh): valid from
// 2000 to 2099, so tests at fixed times in 2026 can use them.
inline std::string RelayDataPath(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/csprelay/testdata/" + name;
}
// The fake relay behind TLS with the relay certificate and a WebSocket.
inline void RelayWSS(testkit::FakeRelayOptions& o) {
  auto text = [](const std::string& name) {
    std::ifstream in(RelayDataPath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  o.carrier = testkit::FakeRelayCarrier::kWebSocket;
  o.certificatePEM = text("relay-leaf.pem");
  o.keyPEM = text("relay-leaf-key.pem");
}
// A "private_ca" profile for "relay.test" trusting the test CA and pinning
// the relay certificate's key.
inline cspconnectioninfo::EndpointTLSProfile RelayTLSProfile() {
  auto bytes = [](const std::string& name) {
    std::ifstream in(RelayDataPath(name), std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(in), {});
  };
  cspconnectioninfo::EndpointTLSProfile p;
  p.Domain = std::string(cspconnectioninfo::kTLSProfileDomain);
  p.Mode = std::string(cspconnectioninfo::kTLSModePrivateCA);
  p.ServerName = "relay.test";
  p.CACertificatesDER =
      std::vector<base::NullableBytes>{base::NullableBytes(bytes("relay-ca.der"))};
  auto pin = cspconnectioninfo::CertificateSPKISHA256(bytes("relay-leaf.der"));
  EXPECT_TRUE(pin.has_value());
  if (pin) p.SPKISHA256 = base::NullableBytes(base::ByteView(*pin));
  return p;
}

// A companion release that needs relay 5, admitted under the "manufacturer"
// key: product admission in force.
inline cspproductadmission::Admission CompanionAdmissionOf(testkit::TrustFactory& trust) {
  auto envelope = trust.SignRelease(
      "manufacturer", trust.ReleaseBody("manufacturer", "qs-companion", 7, {{"qs-relay", 5}}));
  auto verified =
      ASSERT_VALUE(cspproductrelease::Verify(envelope, trust.PublicKey("manufacturer")));
  std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
  return ASSERT_VALUE(cspproductadmission::New(verified, keys));
}
// The relay's "qs-relay" release for bound acknowledgements.
inline std::string RelayReleaseText(testkit::TrustFactory& trust) {
  return base::EncodeBase64url(trust.SignRelease(
      "manufacturer", trust.ReleaseBody("manufacturer", "qs-relay", 5, {{"qs-companion", 2}})));
}

// The system continuous clock, moved forward by a test (a suspend).
class JumpingClock final : public ContinuousClock {
 public:
  std::atomic<std::int64_t> offsetNanos{0};
  base::Result<base::ContinuousTime> Now() override {
    auto now = base::ReadBootTime();
    if (!now) return now;
    return *now + base::Duration(offsetNanos.load());
  }
  base::TimerService& Timers() override { return base::SharedTimers(); }
};

inline constexpr std::uint64_t kT0 = 1767225600000;
inline constexpr std::string_view kAudience = "registry.test";

class RelayFixture : public testing::Test {
 protected:
  RelayFixture()
      : companion(trust.Identity("companion", "companion", "test.realm", 123456789, "Workstation",
                                 1, kT0 - 3600000)),
        agent(trust.Identity("agent", "agent", "test.realm", 987654321, "Support Phone", 1,
                             kT0 - 86400000)) {}

  std::shared_ptr<PossessionCapability> Capability() {
    return ASSERT_VALUE(
        NewPossessionCapability(trust.Key("companion").privateKey.view(), companion));
  }

  // Material with a real proof and a ticket signed by "registry-a": the
  // companion as "endpoint", or the agent as "controller", on one route.
  void FillMaterial(RegistrationMaterial& m, std::string_view role = "endpoint") {
    bool controller = role == "controller";
    const cspidentity::Binding& who = controller ? agent : companion;
    auto body = trust.RendezvousBody(
        role, who, companion,
        trust.RegistryChallenge(kAudience, who,
                                controller ? "rendezvous_controller" : "rendezvous_endpoint",
                                kT0 + 300000),
        kT0);
    m.role = std::string(role);
    m.route = base::Bytes(32, 0x42);
    m.registryKey = base::ToBytes(trust.PublicKey("registry-a"));
    m.proof = trust.SignRendezvousProofAs(controller ? "agent" : "companion", body);
    m.ticket = trust.SignRelayTicket(
        "registry-a", trust.RelayTicketFor("registry-a", kAudience, m.proof, body, kT0 + 1000));
    m.requester = who;
    m.expiresAtMS = kT0 + 31000;
  }

  testkit::FakeRelayOptions RelayOptions() {
    testkit::FakeRelayOptions o;
    o.verifyTicket = true;
    o.ticketAudience = std::string(kAudience);
    o.ticketKeyID = trust.RegistryKeyID("registry-a", kAudience);
    o.ticketPublicKey = base::ToBytes(trust.PublicKey("registry-a"));
    o.requesterKey = base::ToBytes(trust.PublicKey("companion"));
    return o;
  }
  // Product mode: a bound acknowledgement over a "qs-relay" release, signed
  // with the registry key.
  void ProductMode(testkit::FakeRelayOptions& o) {
    o.boundReleaseText = RelayReleaseText(trust);
    o.boundSigningKey = base::ToBytes(trust.Key("registry-a").privateKey.view());
  }
  // A companion release that needs relay 5.
  cspproductadmission::Admission CompanionAdmission() { return CompanionAdmissionOf(trust); }

  std::unique_ptr<cspcarrier::Conn> Dial(const testkit::FakeRelay& relay) {
    return ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), relay.Addr()));
  }

  testkit::TrustFactory trust;
  cspidentity::Binding companion;
  cspidentity::Binding agent;
};

}  // namespace csprelay
