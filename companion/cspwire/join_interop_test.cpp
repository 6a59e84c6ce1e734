// The join intent and offer against an independent peer: a Python script on
// cbor2 and python3-cryptography signs and encodes messages that we decode and
// verify, and checks the ones we make.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/hash.h"

#include "companion/cspwire/join.h"
#include "testkit/error_assert.h"
#include "testkit/join_fixture.h"
#include "testkit/python_peer.h"

namespace cspwire {
namespace {

const std::string kScript =
    std::string(QS_SOURCE_ROOT) + "/companion/cspwire/testdata/join_interop.py";

std::map<std::string, std::string> RunPeer(const std::string& mode, const std::string& input) {
  std::string inputPath = ::testing::TempDir() + "join_interop_input.txt";
  std::ofstream(inputPath) << input;
  return testkit::RunPythonLines(kScript + " " + mode + " < " + inputPath);
}

base::Bytes Hex(const std::string& h) { return base::FromHex(h).value(); }

TEST(JoinInterop, PeerMadeIntentAndOfferDecodeAndVerify) {
  TESTKIT_REQUIRE_PYTHON3("cbor2", "cryptography");
  auto peer = RunPeer("make", "");
  ASSERT_EQ(peer["exit"], "0");
  auto intent = DecodeJoinIntent(Hex(peer["intent_envelope"]));
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(intent->body.AgentDisplayName, "Caf\u00e9 Phone");
  EXPECT_EQ(intent->body.CompanionPublicID, "000000042");
  EXPECT_EQ(intent->body.CustomerRuntimeVersion, 1u);
  EXPECT_TRUE(intent->body.AgentProductRelease.empty());
  EXPECT_EQ(base::ToHex(intent->body.AgentPublicKey), peer["agent_public_key"]);

  auto offer = DecodeJoinOffer(Hex(peer["offer_envelope"]), intent->body, intent->envelope.Body);
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->body.CompanionDisplayName, "Office PC");
  EXPECT_EQ(offer->body.CompanionGeneration, 5u);
  EXPECT_EQ(base::ToHex(offer->body.CompanionPublicKey), peer["companion_public_key"]);
}

TEST(JoinInterop, OurIntentAndOfferDecodeToTheSameValuesInThePeer) {
  TESTKIT_REQUIRE_PYTHON3("cbor2", "cryptography");
  testkit::JoinFixture f;
  f.intent.AgentDisplayName = "Caf\u00e9 Phone";
  auto intentDigest = base::crypto::Sha256(ASSERT_VALUE(Marshal(f.intent)));
  f.offer.JoinIntentBodySHA256 = base::ByteView(intentDigest);
  base::Bytes intentEnvelope = f.IntentEnvelope();
  base::Bytes intentBody = ASSERT_VALUE(Marshal(f.intent));
  auto offerEnvelope =
      EncodeJoinOffer(f.offer, f.intent, intentBody, f.companionKey.privateKey.view());
  ASSERT_TRUE(offerEnvelope) << offerEnvelope.error();

  auto peer = RunPeer("check", "intent_envelope " + base::ToHex(intentEnvelope) +
                                   "\noffer_envelope " + base::ToHex(*offerEnvelope) + "\n");
  ASSERT_EQ(peer["exit"], "0");
  ASSERT_TRUE(peer.contains("ok"));
  EXPECT_EQ(peer["realm"], base::ToHex(base::AsBytes(f.intent.Realm)));
  EXPECT_EQ(peer["agent_display_name"], base::ToHex(base::AsBytes(f.intent.AgentDisplayName)));
  EXPECT_EQ(peer["companion_display_name"],
            base::ToHex(base::AsBytes(f.offer.CompanionDisplayName)));
  // Keys 1..18: the omitted-when-empty keys 19..21 are absent.
  EXPECT_EQ(peer["intent_keys"], "0102030405060708090a0b0c0d0e0f101112");
  EXPECT_EQ(peer["offer_keys"], "0102030405060708090a0b0c0d0e0f10111213141516");
  EXPECT_EQ(peer["offer_id"], base::ToHex(f.offer.OfferID));
  EXPECT_EQ(peer["boot_generation"], base::ToHex(f.offer.BootGeneration));
  EXPECT_EQ(peer["issued_at"], fmt::format("{:x}", f.intent.IssuedAtMS));
}

}  // namespace
}  // namespace cspwire
