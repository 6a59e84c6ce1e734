// The Noise framework against the published Noise_NN_25519_ChaChaPoly_SHA256
// vector: both roles, every message, the handshake hash and the transport
// messages that follow the split.
#include "companion/cspjoin/noise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/scripted_random.h"
#include "companion/cspjoin/noise_vector_testing.h"
#include "testkit/error_assert.h"

namespace cspjoin::noise {
namespace {

using base::Bytes;

using testing_util::LoadVector;
using testing_util::Vector;

TEST(NoiseVector, ReproducesMessagesHandshakeHashAndTransport) {
  Vector v = LoadVector();
  ASSERT_EQ(v.protocol, kProtocolName);
  ASSERT_EQ(v.messages.size(), 6u);

  base::ScriptedRandom initRandom(v.initEphemeral), respRandom(v.respEphemeral);
  HandshakeState init(true, v.initPrologue, initRandom);
  HandshakeState resp(false, v.respPrologue, respRandom);

  auto m1 = init.WriteMessage(v.messages[0].first);
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(base::ToHex(*m1), base::ToHex(v.messages[0].second));
  auto p1 = resp.ReadMessage(*m1);
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(base::ToHex(p1->view()), base::ToHex(v.messages[0].first));

  auto m2 = resp.WriteMessage(v.messages[1].first);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ(base::ToHex(*m2), base::ToHex(v.messages[1].second));
  auto p2 = init.ReadMessage(*m2);
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(base::ToHex(p2->view()), base::ToHex(v.messages[1].first));

  EXPECT_EQ(base::ToHex(init.HandshakeHash()), base::ToHex(v.handshakeHash));
  EXPECT_EQ(base::ToHex(resp.HandshakeHash()), base::ToHex(v.handshakeHash));

  auto is = init.TakeSplit();
  auto rs = resp.TakeSplit();
  ASSERT_TRUE(is && rs);
  EXPECT_FALSE(init.TakeSplit().has_value());
  // The first state carries initiator-to-responder traffic for both sides.
  for (std::size_t k = 2; k < v.messages.size(); ++k) {
    bool fromInitiator = k % 2 == 0;
    CipherState& sender = fromInitiator ? is->first : rs->second;
    CipherState& receiver = fromInitiator ? rs->first : is->second;
    auto ct = sender.EncryptWithAd({}, v.messages[k].first);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(base::ToHex(*ct), base::ToHex(v.messages[k].second)) << "message " << k;
    auto pt = receiver.DecryptWithAd({}, *ct);
    ASSERT_TRUE(pt.has_value());
    EXPECT_EQ(base::ToHex(pt->view()), base::ToHex(v.messages[k].first));
  }
}

TEST(NoiseCipherState, NonceIsLittleEndianAfterFourZeroBytes) {
  auto nonce = ChaChaPolyNonce(0x0102030405060708ull);
  EXPECT_EQ(base::ToHex(nonce), "000000000807060504030201");
}

TEST(NoiseCipherState, RekeyKeepsCounterAndMatchesDefinition) {
  Bytes key(32, 0x42);
  CipherState c;
  ASSERT_FALSE(c.InitializeKey(key));
  ASSERT_TRUE(c.EncryptWithAd({}, {}).has_value());
  ASSERT_EQ(c.Nonce(), 1u);
  ASSERT_FALSE(c.Rekey());
  EXPECT_EQ(c.Nonce(), 1u);
  // REKEY(k) = first 32 bytes of ENCRYPT(k, 2^64-1, "", zeros).
  auto nonce = ChaChaPolyNonce(kMaxNonce);
  auto sealed = base::crypto::AeadSeal(base::crypto::AeadAlgorithm::kChaCha20Poly1305, key, nonce,
                                       {}, Bytes(32, 0));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(base::ToHex(c.Key()), base::ToHex(base::ByteView(*sealed).first(32)));
}

TEST(NoiseCipherState, FailedDecryptKeepsCounterAndMaxNonceIsReserved) {
  CipherState a, b;
  ASSERT_FALSE(a.InitializeKey(Bytes(32, 7)));
  ASSERT_FALSE(b.InitializeKey(Bytes(32, 7)));
  auto ct = a.EncryptWithAd({}, base::AsBytes("x"));
  ASSERT_TRUE(ct.has_value());
  Bytes bad = *ct;
  bad[0] ^= 1;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(b.DecryptWithAd({}, bad)), ErrNoiseDecrypt));
  EXPECT_EQ(b.Nonce(), 0u);
  EXPECT_TRUE(b.DecryptWithAd({}, *ct).has_value());

  a.SetNonce(kMaxNonce);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(a.EncryptWithAd({}, {})), ErrNoiseNonceExhausted));
}

TEST(NoiseHandshakeState, RefusesOutOfTurnAndShortMessages) {
  base::ScriptedRandom r;
  HandshakeState resp(false, {}, r);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(resp.WriteMessage({})), ErrNoiseState));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(resp.ReadMessage(Bytes(31))), ErrNoiseMessage));
  // A failed read leaves the state unusable.
  EXPECT_TRUE(base::Is(testkit::ErrorOf(resp.ReadMessage(Bytes(32, 9))), ErrNoiseState));

  HandshakeState init(true, {}, r);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(init.ReadMessage(Bytes(48))), ErrNoiseState));
}

// The framework caps every message at 65535 bytes: writing refuses a payload
// that would exceed it (and can go on), reading refuses a longer message.
TEST(NoiseHandshakeState, MessagesAreAtMost65535Bytes) {
  base::Random& r = base::SystemRandom();
  HandshakeState init(true, {}, r), resp(false, {}, r);
  // Message 1: e and the payload in clear.
  EXPECT_TRUE(base::Is(testkit::ErrorOf(init.WriteMessage(Bytes(65504, 1))), ErrNoiseMessageSize));
  auto m1 = init.WriteMessage(Bytes(65503, 1));
  ASSERT_TRUE(m1.has_value()) << m1.error();
  EXPECT_EQ(m1->size(), 65535u);
  ASSERT_TRUE(resp.ReadMessage(*m1).has_value());
  // Message 2: e, ee and the sealed payload.
  EXPECT_TRUE(base::Is(testkit::ErrorOf(resp.WriteMessage(Bytes(65488, 2))), ErrNoiseMessageSize));
  auto m2 = resp.WriteMessage(Bytes(65487, 2));
  ASSERT_TRUE(m2.has_value()) << m2.error();
  EXPECT_EQ(m2->size(), 65535u);
  ASSERT_TRUE(init.ReadMessage(*m2).has_value());

  HandshakeState reader(false, {}, r);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(reader.ReadMessage(Bytes(65536, 9))), ErrNoiseMessageSize));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(reader.ReadMessage(*m1)), ErrNoiseState));

  // Transport messages too.
  auto [send, unused] = *init.TakeSplit();
  auto [receive, unused2] = *resp.TakeSplit();
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(send.EncryptWithAd({}, Bytes(65520))), ErrNoiseMessageSize));
  EXPECT_EQ(send.Nonce(), 0u);
  auto ct = send.EncryptWithAd({}, Bytes(65519));
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(ct->size(), 65535u);
  EXPECT_TRUE(receive.DecryptWithAd({}, *ct).has_value());
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(receive.DecryptWithAd({}, Bytes(65536))), ErrNoiseMessageSize));
}

}  // namespace
}  // namespace cspjoin::noise
