// Documents, digests and target commits against the independent script
// testdata/runtime_vectors.py (PyJWT, cbor2, hashlib, python3-cryptography).
#include <gtest/gtest.h>

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/verifier.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace cspcustomeraccess {
namespace {

using testing::kT0;

const testkit::KnownAnswers& Answers() {
  static const testkit::KnownAnswers answers(
      std::string(QS_SOURCE_ROOT) + "/companion/cspcustomeraccess/testdata/runtime_vectors.txt");
  return answers;
}

Digest Answer32(const std::string& name) {
  base::Bytes b = Answers().Bytes(name);
  Digest d{};
  if (b.size() == d.size()) std::copy(b.begin(), b.end(), d.begin());
  return d;
}

class KnownAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Answers().empty());
    cspidentity::AccountAuthorityEntry e;
    e.Domain = std::string(cspidentity::kAccountAuthorityDomain);
    e.Issuer = std::string(testing::kAccountIssuer);
    e.KeyEpoch = 1;
    e.PublicKey = base::ByteView(Answer32("authority_public_key"));
    e.KeyID =
        base::ByteView(ASSERT_VALUE(cspidentity::AccountAuthorityKeyID(e.Issuer, 1, e.PublicKey)));
    e.NotBeforeMS = (kT0 - 86400) * 1000;
    e.NotAfterMS = (kT0 + 86400) * 1000;
    e.ProductRoles = {"qs-companion"};
    e.Purposes = {"account_runtime_lease"};
    policy = testkit::TrustFactory::CompanionPolicy(e);
    bounds.Set(5, 7);
  }

  AdmissionBinding admission{Answer32("controller_key"), Answer32("target_key"),
                             Answer32("registry_scope"), Answer32("join_intent")};
  cspidentity::AccountVerificationPolicy policy;
  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(testing::kSecondNS);
  testing::MovableBounds bounds;
  const Digest native = Answer32("native_binding");
};

TEST_F(KnownAnswerTest, SessionBindingDigests) {
  EXPECT_EQ(base::ToHex(sessionBindingInput(admission.JoinIntent, admission.ControllerKey,
                                            admission.TargetKey, admission.RegistryScope)),
            Answers().Text("session_input"));
  EXPECT_EQ(ASSERT_VALUE(SessionBindingDigest(admission.JoinIntent, admission.ControllerKey,
                                              admission.TargetKey, admission.RegistryScope)),
            Answer32("session_digest"));

  auto input = ASSERT_VALUE(installationSessionBindingInput(
      Answer32("installation_key_sha256"), admission.ControllerKey, admission.TargetKey,
      admission.RegistryScope, admission.JoinIntent, Answer32("start_nonce")));
  EXPECT_EQ(input.size(), 238u);
  EXPECT_EQ(base::ToHex(input), Answers().Text("installation_session_input"));
  EXPECT_EQ(ASSERT_VALUE(InstallationSessionBindingDigest(
                Answer32("installation_key_sha256"), admission.ControllerKey, admission.TargetKey,
                admission.RegistryScope, admission.JoinIntent, Answer32("start_nonce"))),
            Answer32("installation_session_digest"));
}

TEST_F(KnownAnswerTest, RegisteredDocumentsAndCommit) {
  auto admissionVerifier = ASSERT_VALUE(newAdmissionVerifier(policy, admission, clock));
  auto reserved = ASSERT_VALUE(
      admissionVerifier->VerifyReservation(Answers().Text("reservation"), bounds.Fn()));
  auto active = ASSERT_VALUE(admissionVerifier->ActivateReservation(reserved));
  EXPECT_TRUE(active->Verify(Answers().Text("lease"), bounds.Fn()));

  auto [payload, message] = ASSERT_VALUE(reserved.TargetCommitMessage(
      true, "interactive", bounds.Fn(), std::chrono::seconds(3), native));
  EXPECT_EQ(base::ToHex(base::AsBytes(payload)), Answers().Text("registered_commit_payload"));
  EXPECT_EQ(base::ToHex(message), Answers().Text("registered_commit_message"));
  const base::Bytes signature = Answers().Bytes("registered_commit_signature");
  EXPECT_TRUE(base::crypto::Ed25519Verify(admission.TargetKey, message, signature));
  const std::string envelope =
      EncodeTargetCommitEnvelope(base::AsBytes(payload), admission.TargetKey, signature);
  EXPECT_EQ(base::ToHex(base::AsBytes(envelope)), Answers().Text("registered_commit_envelope"));
  EXPECT_TRUE(reserved.VerifyTargetCommit(envelope, bounds.Fn()));
}

TEST_F(KnownAnswerTest, InstallationDocumentsAndCommit) {
  auto joinSide = ASSERT_VALUE(newInstallationAdmissionVerifier(policy, admission, clock));
  auto reserved = ASSERT_VALUE(
      joinSide->VerifyReservation(Answers().Text("installation_reservation"), bounds.Fn()));
  auto active = ASSERT_VALUE(joinSide->ActivateReservation(reserved));
  EXPECT_TRUE(active->Verify(Answers().Text("installation_lease"), bounds.Fn()));

  auto [payload, message] = ASSERT_VALUE(reserved.TargetCommitMessage(
      true, "interactive", bounds.Fn(), std::chrono::seconds(3), native));
  EXPECT_EQ(base::ToHex(base::AsBytes(payload)), Answers().Text("installation_commit_payload"));
  EXPECT_EQ(base::ToHex(message), Answers().Text("installation_commit_message"));
  const base::Bytes signature = Answers().Bytes("installation_commit_signature");
  EXPECT_TRUE(base::crypto::Ed25519Verify(admission.TargetKey, message, signature));
  const std::string envelope =
      EncodeTargetCommitEnvelope(base::AsBytes(payload), admission.TargetKey, signature);
  EXPECT_EQ(base::ToHex(base::AsBytes(envelope)), Answers().Text("installation_commit_envelope"));
  EXPECT_TRUE(reserved.VerifyTargetCommit(envelope, bounds.Fn()));
}

TEST_F(KnownAnswerTest, PyJWTReservationValidAtUButNotAtLIsRefused) {
  // The minted reservation has iat = nbf = kT0: with L one second before it
  // the document is valid at U only.
  bounds.Set(-1, 1);
  auto admissionVerifier = ASSERT_VALUE(newAdmissionVerifier(policy, admission, clock));
  EXPECT_RESULT_ERROR(
      admissionVerifier->VerifyReservation(Answers().Text("reservation"), bounds.Fn()),
      ErrProofRejected);
  auto joinSide = ASSERT_VALUE(newInstallationAdmissionVerifier(policy, admission, clock));
  EXPECT_RESULT_ERROR(
      joinSide->VerifyReservation(Answers().Text("installation_reservation"), bounds.Fn()),
      ErrProofRejected);
}

}  // namespace
}  // namespace cspcustomeraccess
