// Known answers from testdata/postjoin_vectors.py, an independent script on
// cbor2, hashlib and python3-cryptography that builds the fixture's records
// from their layouts alone: every encoding, labelled digest, signature input
// and signed form we share with peers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "companion/csppostjoin/csppostjoin_testing.h"
#include "testkit/error_assert.h"

namespace csppostjoin {
namespace {

std::map<std::string, base::Bytes> LoadVectors() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/csppostjoin/testdata/postjoin_vectors.txt");
  std::map<std::string, base::Bytes> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = base::FromHex(hex).value();
  return out;
}

class VectorsTest : public testing::Test {
 protected:
  const base::Bytes& V(const std::string& name) {
    auto it = vectors.find(name);
    EXPECT_NE(it, vectors.end()) << name;
    static const base::Bytes none;
    return it == vectors.end() ? none : it->second;
  }
  std::map<std::string, base::Bytes> vectors = LoadVectors();
  base::crypto::Ed25519KeyPair key = fixture::SigningKey(0xA1);
};

TEST_F(VectorsTest, ContextEncodingAndLabelledDigests) {
  ASSERT_FALSE(vectors.empty());
  EXPECT_EQ(ASSERT_VALUE(EncodeEnrollmentContext(fixture::Enrollment())), V("enrollment_context"));
  EXPECT_EQ(ASSERT_VALUE(DecodeEnrollmentContext(V("enrollment_context"))), fixture::Enrollment());
  EXPECT_EQ(base::ToBytes(ASSERT_VALUE(EnrollmentContextDigest(fixture::Enrollment()))),
            V("enrollment_context_digest"));
  EXPECT_EQ(base::ToBytes(ASSERT_VALUE(PreparedBindingContextDigest(fixture::Binding()))),
            V("prepared_binding_context_digest"));
  EXPECT_EQ(base::ToBytes(ASSERT_VALUE(ArtifactServiceAuthorityDigest(fixture::Authority()))),
            V("artifact_authority_digest"));
}

TEST_F(VectorsTest, SupervisorChannelIDAndAdoptionTarget) {
  const base::Bytes channel = fixture::Fill(0x61);
  auto derived = ASSERT_VALUE(DeriveSupervisorChannelID(channel));
  EXPECT_EQ(base::ToBytes(derived), V("supervisor_channel_id"));
  ApplicationAdoptionTarget target{std::string(kApplicationAdoptionTargetDomain),
                                   1,
                                   fixture::Fill(0x62),
                                   fixture::Fill(0x63),
                                   base::ToBytes(derived),
                                   fixture::Fill(0x64),
                                   4,
                                   fixture::Fill(0x65, 16),
                                   "desk.primary",
                                   2};
  EXPECT_EQ(base::ToBytes(ASSERT_VALUE(ApplicationAdoptionTargetDigest(channel, target))),
            V("adoption_target_digest"));
}

TEST_F(VectorsTest, CapabilitySigningInputAndRouteSet) {
  EXPECT_EQ(ASSERT_VALUE(prepareCapability(fixture::Body(kRolePrimaryLogin))).signingBytes,
            V("capability_signing_input"));
  // Ed25519 is deterministic, so our route set is the script's byte for byte.
  verifiedRouteSet ours = fixture::RouteSet(key);
  EXPECT_EQ(base::ToBytes(ours.encoded()), V("route_set"));
  auto theirs = verifyRouteSet(V("route_set"), key.publicKey);
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(base::ToBytes(theirs->encoded()), V("route_set"));
  EXPECT_EQ(base::ToBytes(theirs->digest()), V("route_set_digest"));
  EXPECT_EQ(base::ToBytes(theirs->primary().digest()), V("primary_capability_digest"));
  EXPECT_EQ(base::ToBytes(theirs->retry().digest()), V("retry_capability_digest"));
  EXPECT_TRUE(validateRouteSetAgainstParent(*theirs, fixture::Parent()));
}

TEST_F(VectorsTest, Status2RecordsAndRelease) {
  auto bound = fixture::Bound(ASSERT_VALUE(verifyRouteSet(V("route_set"), key.publicKey)));
  ASSERT_TRUE(bound.present());
  EXPECT_EQ(ASSERT_VALUE(EncodeStatus2ReconciliationCore(fixture::Core())), V("status2_core"));
  EXPECT_EQ(ASSERT_VALUE(EncodeWaitingObservation(fixture::Observation(bound))),
            V("waiting_observation"));
  auto body = fixture::ReleaseBody(bound, V("status2_core"), V("waiting_observation"),
                                   fixture::Observation(bound).WaitingAtMS);
  auto prepared =
      ASSERT_VALUE(prepareStatus2Release(bound, V("status2_core"), V("waiting_observation"), body));
  EXPECT_EQ(prepared.signingBytes, V("release_signing_input"));
  auto release = verifyStatus2Release(V("release"), bound, V("status2_core"),
                                      V("waiting_observation"), key.publicKey);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(base::ToBytes(release->digest()), V("release_digest"));
  auto signature =
      ASSERT_VALUE(base::crypto::Ed25519Sign(key.privateKey.view(), prepared.signingBytes));
  auto ours = ASSERT_VALUE(bindStatus2ReleaseSignature(&prepared, signature, key.publicKey));
  EXPECT_EQ(base::ToBytes(ours.encoded()), V("release"));
}

}  // namespace
}  // namespace csppostjoin
