// Argon2id key stretching against programs we did not write (answers computed
// by testdata/argon2id_known_answers.py), the stretched configuration's bounds,
// and the client registration with either stretch.
#include <gtest/gtest.h>

#include "base/testing/scripted_random.h"
#include "companion/cspopaque/client.h"
#include "companion/cspopaque/ksf.h"
#include "companion/cspopaque/opaque3dh.h"
#include "companion/cspvault/argon2id.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"
#include "testkit/opaque_client.h"

namespace cspopaque {
namespace {

testkit::KnownAnswers Answers() {
  return testkit::KnownAnswers(std::string(QS_SOURCE_ROOT) +
                               "/companion/cspopaque/testdata/argon2id_known_answers.txt");
}

TEST(Argon2idStretch, EqualsPythonArgon2WithZeroSalt) {
  auto answers = Answers();
  ASSERT_FALSE(answers.empty());
  auto out = ASSERT_VALUE(Stretch(KsfId::kArgon2id, answers.Bytes("zero_salt_input")));
  EXPECT_EQ(base::ToHex(out.view()), answers.Text("zero_salt_output"));
}

TEST(Argon2idStretch, WrapperEqualsDebianArgon2Command) {
  auto answers = Answers();
  auto out = ASSERT_VALUE(
      cspvault::Argon2id(answers.Bytes("cli_password"), answers.Bytes("cli_salt"), kArgon2idPasses,
                         kArgon2idMemoryKiB, kArgon2idLanes, kArgon2idOutputSize));
  EXPECT_EQ(base::ToHex(out.view()), answers.Text("cli_output"));
}

TEST(Argon2idStretch, IdentityIsACopy) {
  base::Bytes input = {1, 2, 3};
  auto out = ASSERT_VALUE(Stretch(KsfId::kIdentity, input));
  EXPECT_EQ(base::ToBytes(out.view()), input);
}

TEST(StretchedConfiguration, TakesContextsUpToTheTwoByteLength) {
  EXPECT_RESULT_ERROR(Configuration::MakeStretched({}), ErrContextBounds);
  EXPECT_RESULT_ERROR(Configuration::MakeStretched(base::Bytes(65536, 1)), ErrContextBounds);
  // The link's identity configuration keeps its bound.
  EXPECT_RESULT_ERROR(Configuration::Make(base::Bytes(2049, 1)), ErrContextBounds);

  auto config = ASSERT_VALUE(Configuration::MakeStretched(base::Bytes(65535, 7)));
  EXPECT_EQ(config.ksf(), KsfId::kArgon2id);
  base::Bytes encoded = config.Serialize();
  EXPECT_EQ(encoded[5], 0x02);
  auto again = ASSERT_VALUE(Configuration::Deserialize(encoded));
  EXPECT_TRUE(again == config);

  // An identity configuration with the longer context does not decode.
  encoded[5] = 0x01;
  EXPECT_RESULT_ERROR(Configuration::Deserialize(encoded), ErrConfigurationEncoding);
  encoded[5] = 0x03;
  EXPECT_RESULT_ERROR(Configuration::Deserialize(encoded), ErrConfigurationEncoding);
}

// A server with fresh key material and the given identity.
Server MakeServer(base::ByteView serverIdentity) {
  Server server(ASSERT_VALUE(Configuration::MakeStretched(base::AsBytes("ctx"))));
  auto keys = ASSERT_VALUE(DeriveDiffieHellmanKeyPair(base::Bytes(32, 9)));
  KeyMaterial material;
  material.privateKey = std::move(keys.privateKey);
  material.publicKey = keys.publicKey;
  material.oprfSeed = base::SecretBytes(base::Bytes(64, 5));
  material.serverIdentity = base::ToBytes(serverIdentity);
  EXPECT_FALSE(server.SetKeyMaterial(std::move(material)));
  return server;
}

TEST(ClientRegistrationTest, RecordLogsInOnlyWithTheSameStretch) {
  const auto password = base::AsBytes("correct horse battery");
  const auto cid = base::AsBytes("agent:s1");
  const auto sid = base::AsBytes("companion:c1");
  const auto credential = base::AsBytes("credential-0123456789");
  Server server = MakeServer(sid);

  auto registration =
      ASSERT_VALUE(ClientRegistration::Start(password, KsfId::kArgon2id, base::SystemRandom()));
  auto request = ASSERT_VALUE(ParseRegistrationRequest(registration.Request()));
  auto response = ASSERT_VALUE(server.RegistrationResponse(request, credential));
  auto recordBytes = ASSERT_VALUE(registration.Finalize(response, cid, sid, base::SystemRandom()));
  EXPECT_EQ(recordBytes.size(), kRegistrationRecordSize);
  // Spent: a second finalisation is refused.
  EXPECT_RESULT_ERROR(registration.Finalize(response, cid, sid, base::SystemRandom()),
                      ErrMessageLength);
  auto record = ASSERT_VALUE(ParseRegistrationRecord(recordBytes));

  for (KsfId ksf : {KsfId::kArgon2id, KsfId::kIdentity}) {
    testkit::OpaqueClient client(password, cid, sid, base::AsBytes("ctx"), base::SystemRandom(),
                                 ksf);
    auto ke1 = ASSERT_VALUE(ParseKE1(ASSERT_VALUE(client.KE1())));
    auto ke2 = ASSERT_VALUE(server.GenerateKE2(ke1, record, credential, cid, base::SystemRandom()));
    auto login = client.KE3(ke2.ke2);
    if (ksf == KsfId::kIdentity) {
      EXPECT_RESULT_ERROR(login, testkit::ErrEnvelopeRecovery);
      continue;
    }
    ASSERT_TRUE(login.has_value()) << login.error();
    auto secret = ASSERT_VALUE(Server::Finish(ASSERT_VALUE(ParseKE3(login->ke3)), ke2.output));
    EXPECT_EQ(base::ToHex(secret.view()), base::ToHex(login->sessionKey.view()));
  }
}

TEST(FakeRecord, AnswersLikeARealRecordAndAdmitsNobody) {
  const auto password = base::AsBytes("correct horse battery");
  Server server = MakeServer(base::AsBytes("companion:c1"));
  auto fakeBytes = ASSERT_VALUE(FakeRegistrationRecord(base::SystemRandom()));
  ASSERT_EQ(fakeBytes.size(), kRegistrationRecordSize);
  EXPECT_EQ(base::Bytes(fakeBytes.begin() + 96, fakeBytes.end()), base::Bytes(96, 0));
  auto fake = ASSERT_VALUE(ParseRegistrationRecord(fakeBytes));
  EXPECT_NE(base::ToHex(fakeBytes),
            base::ToHex(ASSERT_VALUE(FakeRegistrationRecord(base::SystemRandom()))));

  testkit::OpaqueClient client(password, base::AsBytes("agent:s1"), base::AsBytes("companion:c1"),
                               base::AsBytes("ctx"));
  auto ke1 = ASSERT_VALUE(ParseKE1(ASSERT_VALUE(client.KE1())));
  auto ke2 = ASSERT_VALUE(server.GenerateKE2(ke1, fake, base::AsBytes("credential-0123456789"),
                                             base::AsBytes("agent:s1"), base::SystemRandom()));
  EXPECT_EQ(ke2.ke2.size(), kKE2Size);
  EXPECT_RESULT_ERROR(client.KE3(ke2.ke2), testkit::ErrEnvelopeRecovery);
}

}  // namespace
}  // namespace cspopaque
