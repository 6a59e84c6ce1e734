// Known answers from testdata/reconcile_vectors.py, an independent script on
// cbor2, hashlib and python3-cryptography: the agent's signed request and
// evidence verify here with the same digests, and the response we sign for
// them is the script's byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "companion/cspreconcile/cspreconcile_testing.h"
#include "testkit/error_assert.h"

namespace cspreconcile {
namespace {

std::map<std::string, base::Bytes> LoadVectors() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspreconcile/testdata/reconcile_vectors.txt");
  std::map<std::string, base::Bytes> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = base::FromHex(hex).value();
  return out;
}

TEST(ReconcileVectors, PeerRequestEvidenceAndOurResponse) {
  auto v = LoadVectors();
  ASSERT_EQ(v.size(), 11u);
  auto agent = fixture::AgentKey();
  auto candidates = fixture::Candidates();

  auto request = VerifyRequest(v["request"], fixture::Now(), agent.publicKey, fixture::kTranscript,
                               fixture::kAgentFingerprint, fixture::kCompanionFingerprint);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(base::ToBytes(request->digest), v["request_digest"]);
  EXPECT_EQ(request->body, fixture::Request(candidates));

  std::vector<Candidate> received;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    auto candidate =
        VerifyCandidateEvidence(v["evidence_" + std::to_string(i)], agent.publicKey, *request);
    ASSERT_TRUE(candidate) << candidate.error();
    EXPECT_EQ(*candidate, candidates[i - 1]);
    EXPECT_EQ(base::ToBytes(ASSERT_VALUE(CandidateDigest(*candidate))),
              v["candidate_digest_" + std::to_string(i)]);
    received.push_back(*candidate);
  }
  ASSERT_FALSE(ValidateCandidateBatch(received, request->body));

  auto after = fixture::AfterHead(candidates[2]);
  EXPECT_EQ(base::ToBytes(fixture::BeforeSnapshot().Head), v["head_before"]);
  EXPECT_EQ(ASSERT_VALUE(cspcredentialhead::Encode(after)), v["head_after"]);

  fixture::TableClassifier classify{
      after, {{base::ToBytes(candidates[1].EnrollmentID), std::string(kStatePendingCleared)}}};
  std::vector<Outcome> outcomes;
  for (const auto& c : received) outcomes.push_back(classify.Classify(c));
  auto response = NewResponse(fixture::BeforeSnapshot(), *request, fixture::Snapshot(after, 1),
                              outcomes, fixture::Now(), fixture::CompanionKey().privateKey.view());
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(*response, v["response"]);
}

}  // namespace
}  // namespace cspreconcile
