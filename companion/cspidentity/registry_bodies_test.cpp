#include "companion/cspidentity/registry_bodies.h"

#include <gtest/gtest.h>

#include <functional>

#include "companion/cspidentity/registry_trust.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspidentity {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::string_view kAudience = "registry.test";

class RegistryBodiesTest : public testing::Test {
 protected:
  RegistryBodiesTest()
      : keyID(ASSERT_VALUE(RegistrySigningKeyID(kAudience, trust.PublicKey("registry-a")))) {}
  testkit::TrustFactory trust;
  std::array<std::uint8_t, 32> keyID;
};

TEST_F(RegistryBodiesTest, MobileTicketLifetimeAndFields) {
  RegistryMobileRelayTicketBody ticket = trust.MobileRelayTicket(kAudience, keyID, kT0);
  EXPECT_FALSE(ticket.Validate());  // exactly 30000 ms
  using T = RegistryMobileRelayTicketBody;
  const std::pair<const char*, std::function<void(T&)>> cases[] = {
      {"30001 ms", [](T& t) { t.ExpiresAtMS = t.IssuedAtMS + 30001; }},
      {"equal times", [](T& t) { t.ExpiresAtMS = t.IssuedAtMS; }},
      {"zero ticket id", [](T& t) { t.TicketID = base::Bytes(32, 0); }},
      {"short route id", [](T& t) { t.RouteID = base::Bytes(31, 1); }},
      {"role", [](T& t) { t.Role = "Endpoint"; }},
      {"version", [](T& t) { t.Version = 1; }},
      {"domain", [](T& t) { t.Domain = "DA Roroza Relay registration ticket v1"; }},
      {"audience", [](T& t) { t.RegistryAudience = ""; }},
      {"issued above 2^63-1",
       [](T& t) {
         t.IssuedAtMS = std::uint64_t(1) << 63;
         t.ExpiresAtMS = t.IssuedAtMS + 1;
       }},
  };
  for (const auto& [name, bend] : cases) {
    SCOPED_TRACE(name);
    T t = ticket;
    bend(t);
    EXPECT_ERROR(t.Validate(), ErrMobileRelayTicket);
  }
  ticket.Role = "controller";
  EXPECT_FALSE(ticket.Validate());
}

TEST_F(RegistryBodiesTest, NodeStatementWindowAndFields) {
  SecurityNodeStatementBody s = trust.NodeStatement(kAudience, keyID, kT0);  // exactly 31 days
  EXPECT_FALSE(s.ValidateAt(s.NotBeforeMS));
  EXPECT_FALSE(s.ValidateAt(s.ExpiresAtMS));
  EXPECT_ERROR(s.ValidateAt(s.NotBeforeMS - 1), ErrSecurityNodeStatement);
  EXPECT_ERROR(s.ValidateAt(s.ExpiresAtMS + 1), ErrSecurityNodeStatement);
  using S = SecurityNodeStatementBody;
  const std::pair<const char*, std::function<void(S&)>> cases[] = {
      {"31 days + 1 ms", [](S& s) { s.ExpiresAtMS += 1; }},
      {"node id starts with -", [](S& s) { s.NodeID = "-node"; }},
      {"node id upper case", [](S& s) { s.NodeID = "Node"; }},
      {"node id 65 bytes", [](S& s) { s.NodeID = std::string(65, 'a'); }},
      {"issued 0", [](S& s) { s.IssuedAtMS = 0; }},
      {"not before before issue", [](S& s) { s.NotBeforeMS = s.IssuedAtMS - 1; }},
      {"revision 0", [](S& s) { s.NodeRevision = 0; }},
      {"channel", [](S& s) { s.Channel = "staging"; }},
      {"endpoint empty", [](S& s) { s.EndpointCBOR = base::NullableBytes::Empty(); }},
      {"endpoint 3073 bytes", [](S& s) { s.EndpointCBOR = base::Bytes(3073, 0xA0); }},
      {"zero manifest", [](S& s) { s.ServiceManifestSHA256 = base::Bytes(32, 0); }},
  };
  for (const auto& [name, bend] : cases) {
    SCOPED_TRACE(name);
    S t = s;
    bend(t);
    EXPECT_ERROR(t.ValidateAt(t.NotBeforeMS + 1), ErrSecurityNodeStatement);
  }
  S idOk = s;
  idOk.NodeID = std::string("a") + std::string(63, '_');
  EXPECT_FALSE(idOk.ValidateAt(kT0));
}

TEST_F(RegistryBodiesTest, NodeEndpointIsOneExactMapWithUnsignedKeys) {
  const std::pair<const char*, base::Bytes> refused[] = {
      {"text key", *base::FromHex("a1616101")},             // {"a": 1}
      {"not a map", *base::FromHex("8101")},                // [1]
      {"keys out of order", *base::FromHex("a202010101")},  // {2: 1, 1: 1}
      {"non-shortest value", *base::FromHex("a1011801")},   // {1: 1 in two bytes}
      {"trailing data", *base::FromHex("a1010100")},
      {"tag", *base::FromHex("a101c101")},
      {"nested keys out of order", *base::FromHex("a101a2020101f6")},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    auto s = trust.NodeStatement(kAudience, keyID, kT0, bytes);
    EXPECT_ERROR(s.ValidateAt(kT0), ErrSecurityNodeEndpoint);
  }
  // Any value kinds under unsigned keys: text, bytes, negative, float, bool,
  // null, array, nested map with text keys.
  auto any = *base::FromHex("a8016161024103032004810105f93e0006f507f608a2616101616202");
  EXPECT_FALSE(trust.NodeStatement(kAudience, keyID, kT0, any).ValidateAt(kT0));
}

TEST_F(RegistryBodiesTest, RelayAcknowledgementSignature) {
  base::Bytes digest(32, 0x11);
  base::Bytes signature = trust.RelayProductAcknowledgement("relay", digest);
  base::ByteView key = trust.PublicKey("relay");
  EXPECT_FALSE(VerifyRelayProductAcknowledgementSignature(signature, key, digest));
  EXPECT_EQ(relayProductAcknowledgementMessage(digest).size(), 68u);
  base::Bytes other = digest;
  other[31] ^= 1;
  EXPECT_ERROR(VerifyRelayProductAcknowledgementSignature(signature, key, other),
               ErrRelayProductSignature);
  EXPECT_ERROR(
      VerifyRelayProductAcknowledgementSignature(signature, trust.PublicKey("agent"), digest),
      ErrRelayProductSignature);
  EXPECT_ERROR(
      VerifyRelayProductAcknowledgementSignature(base::ByteView(signature).first(63), key, digest),
      ErrRelayProductSignature);
  // An all-zero digest is refused even with a valid signature over it.
  base::Bytes zero(32, 0);
  EXPECT_ERROR(VerifyRelayProductAcknowledgementSignature(
                   trust.RelayProductAcknowledgement("relay", zero), key, zero),
               ErrRelayProductSignature);
}

}  // namespace
}  // namespace cspidentity
