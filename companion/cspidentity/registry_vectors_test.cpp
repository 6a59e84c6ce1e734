// Our encodings, identifiers and signatures against known answers computed by
// testdata/registry_vectors.py (cbor2 and python3-cryptography, from the record
// tables alone), committed as testdata/registry_vectors.txt.
#include <gtest/gtest.h>

#include <map>

#include "base/hash.h"
#include "base/testing/scripted_random.h"
#include "companion/cspidentity/join_lookup.h"
#include "companion/cspidentity/join_lookup_verifier.h"
#include "companion/cspidentity/registry_bodies.h"
#include "companion/cspidentity/registry_trust.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspidentity {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;
constexpr std::string_view kAudience = "registry.test";

std::map<std::string, std::string> Vectors() {
  return testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                  "/companion/cspidentity/testdata/registry_vectors.txt");
}

class RegistryVectorsTest : public testing::Test {
 protected:
  RegistryVectorsTest() : v(Vectors()) {}
  RegistryTrustKey KeyA() {
    return trust.RegistryKey("registry-a", kAudience, kT0 - kDay, kT0 + 30 * kDay);
  }
  std::map<std::string, std::string> v;
  testkit::TrustFactory trust;
};

TEST_F(RegistryVectorsTest, KeyIDsAndBundle) {
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(base::ToHex(trust.PublicKey("registry-a")), v["registry_a_public"]);
  EXPECT_EQ(
      base::ToHex(ASSERT_VALUE(RegistrySigningKeyID(kAudience, trust.PublicKey("registry-a")))),
      v["key_id"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(RegistrySigningKeyID("registry.audience.example.test",
                                                          trust.PublicKey("registry-a")))),
            v["key_id_long_audience"]);
  auto bundle = trust.RegistryBundle(
      kAudience, 5,
      {KeyA(), trust.RegistryKey("registry-b", kAudience, kT0 - 400 * kDay, kT0 - 365 * kDay)});
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(bundle))), v["bundle"]);
  RegistryTrustBundle decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(*base::FromHex(v["bundle"]), decoded));
  EXPECT_FALSE(decoded.ValidateAt(base::WallTime::FromUnixMillis(kT0), 5));
}

TEST_F(RegistryVectorsTest, RegistrySignedBodies) {
  auto keyID = ASSERT_VALUE(RegistrySigningKeyID(kAudience, trust.PublicKey("registry-a")));
  EXPECT_EQ(
      base::ToHex(ASSERT_VALUE(cspwire::Marshal(trust.MobileRelayTicket(kAudience, keyID, kT0)))),
      v["mobile_ticket"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(trust.NodeStatement(kAudience, keyID, kT0)))),
            v["node_statement"]);
  RegistryMobileRelayTicketBody ticket;
  ASSERT_FALSE(cspwire::UnmarshalExact(*base::FromHex(v["mobile_ticket"]), ticket));
  EXPECT_FALSE(ticket.Validate());
  SecurityNodeStatementBody statement;
  ASSERT_FALSE(cspwire::UnmarshalExact(*base::FromHex(v["node_statement"]), statement));
  EXPECT_FALSE(statement.ValidateAt(kT0));

  base::Bytes digest(32);
  for (int i = 0; i < 32; ++i) digest[i] = std::uint8_t(i + 1);
  EXPECT_EQ(base::ToHex(relayProductAcknowledgementMessage(digest)), v["relay_ack_message"]);
  EXPECT_EQ(base::ToHex(trust.RelayProductAcknowledgement("relay", digest)),
            v["relay_ack_signature"]);
  EXPECT_FALSE(VerifyRelayProductAcknowledgementSignature(
      *base::FromHex(v["relay_ack_signature"]), *base::FromHex(v["relay_public"]), digest));
}

TEST_F(RegistryVectorsTest, JoinLookupRequestAndAnswer) {
  Binding companion = trust.Identity("companion", "companion", "test.realm", 123456789,
                                     "Workstation", 3, kT0 - 3600000);
  Binding agent =
      trust.Identity("agent", "agent", "test.realm", 987654321, "Support Phone", 1, kT0 - kDay);
  base::Bytes intent = trust.JoinIntentEnvelope("agent", trust.JoinIntent(agent, companion, kT0));
  EXPECT_EQ(base::ToHex(intent), v["intent_envelope"]);

  base::ScriptedRandom nonce(base::Bytes(32, 0x4E));
  auto keyID = ASSERT_VALUE(RegistrySigningKeyID(kAudience, trust.PublicKey("registry-a")));
  auto built = ASSERT_VALUE(BuildIntentJoinBindingLookup(
      trust.Key("companion").privateKey.view(), intent, kAudience, std::chrono::seconds(30),
      companion, keyID, base::WallTime::FromUnixMillis(kT0 + 1000), nonce));
  EXPECT_EQ(base::ToHex(built.Request), v["request_envelope"]);
  auto decoded =
      ASSERT_VALUE(DecodeJoinBindingLookupRequest(*base::FromHex(v["request_envelope"])));
  EXPECT_EQ(base::ToHex(decoded.Body), v["request_body"]);

  base::Bytes answer = trust.SignJoinLookupAnswer(
      "registry-a", trust.JoinLookupAnswer(built.Request, 1, kT0 + 2000));
  EXPECT_EQ(base::ToHex(answer), v["response_envelope"]);
  auto bundle = trust.RegistryBundle(kAudience, 5, {KeyA()});
  auto verifier =
      ASSERT_VALUE(NewJoinLookupResponseVerifier(bundle, 5, base::WallTime::FromUnixMillis(kT0)));
  EXPECT_FALSE(verifier->Verify(*base::FromHex(v["request_envelope"]),
                                *base::FromHex(v["response_envelope"]), agent,
                                base::WallTime::FromUnixMillis(kT0 + 2500)));
}

}  // namespace
}  // namespace cspidentity
