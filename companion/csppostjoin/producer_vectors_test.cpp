// Known answer for route set production from testdata/produced_route_set_vectors.py,
// an independent script that fills the records from the production rules alone.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "base/testing/scripted_random.h"
#include "companion/csppostjoin/authority_testing.h"
#include "companion/csppostjoin/csppostjoin_testing.h"
#include "testkit/error_assert.h"

namespace csppostjoin {
namespace {

std::map<std::string, base::Bytes> LoadVectors() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/csppostjoin/testdata/produced_route_set_vectors.txt");
  std::map<std::string, base::Bytes> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = base::FromHex(hex).value();
  return out;
}

cspidentity::Binding Identity(std::string_view kind, std::uint32_t publicID, std::string_view name,
                              const base::crypto::Ed25519KeyPair& key) {
  return ASSERT_VALUE(cspidentity::NewBinding(
      cspidentity::Realm("example.test"), kind, cspidentity::PublicID(publicID), std::string(name),
      1, key.publicKey, base::WallTime::FromUnixMillis(1700000000000)));
}

TEST(ProducerVectorsTest, ProducedRouteSetMatchesTheIndependentScript) {
  auto vectors = LoadVectors();
  ASSERT_EQ(vectors.size(), 4u);
  const auto agentKey = fixture::SigningKey(0xB1), companionKey = fixture::SigningKey(0xB2);

  RouteSetProducerInput in;
  in.LocalApprovedAtMS = fixture::kT0 + 1000;
  in.JoinTranscript = fixture::Fill(0x03);
  in.EnrollmentID = fixture::Fill(0x04);
  in.AttachmentID = fixture::Fill(0x05);
  in.ConsentRecordSHA256 = fixture::Fill(0x08);
  in.EffectiveGrantSHA256 = fixture::Fill(0x09);
  in.Agent = Identity("agent", 123456789, "Help desk", agentKey);
  in.Companion = Identity("companion", 987654321, "Front office", companionKey);
  in.PreparedBinding = fixture::Binding();
  in.PreparedBinding.AgentFingerprint = in.Agent.Fingerprint;
  in.PreparedBinding.CompanionFingerprint = in.Companion.Fingerprint;

  testkit::FakeIssuedConnection connection(fixture::Snapshot(in.Companion));
  base::Bytes script;
  for (std::uint8_t b : {0xD1, 0xD2, 0xD3, 0xD4}) script.insert(script.end(), 32, b);
  base::ScriptedRandom random(script);

  auto produced = prepareCompanionRouteSet(connection, companionKey.privateKey.view(), &random, in,
                                           fixture::At(2000), fixture::At(3000), 0);
  ASSERT_TRUE(produced) << produced.error().Message();
  EXPECT_EQ(produced->Bytes(), vectors["produced_route_set"]);
  EXPECT_EQ(produced->EnrollmentContextBytes(), vectors["produced_enrollment_context"]);
  EXPECT_EQ(produced->ArtifactAuthorityBytes(), vectors["produced_artifact_authority"]);
  EXPECT_EQ(produced->PreparedBindingBytes(), vectors["produced_prepared_binding"]);
}

}  // namespace
}  // namespace csppostjoin
