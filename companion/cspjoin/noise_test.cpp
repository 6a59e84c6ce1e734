// The Noise framework against the published Noise_NN_25519_ChaChaPoly_SHA256
// vector: both roles, every message, the handshake hash and the transport
// messages that follow the split.
#include "companion/cspjoin/noise.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "companion/cspwire/json.h"

namespace cspjoin::noise {
namespace {

using base::Bytes;

struct Vector {
  std::string protocol;
  Bytes initPrologue, initEphemeral, respPrologue, respEphemeral, handshakeHash;
  std::vector<std::pair<Bytes, Bytes>> messages;  // payload, ciphertext
};

// The vector file as published, read with the strict JSON reader.
struct MessageJSON {
  std::string payload, ciphertext;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&MessageJSON::payload>("payload"),
                                cspwire::JSONMember<&MessageJSON::ciphertext>("ciphertext"));
  }
};
struct VectorJSON {
  std::string protocol_name, init_prologue, init_ephemeral, resp_prologue, resp_ephemeral,
      handshake_hash;
  std::vector<MessageJSON> messages;
  static constexpr auto JSONFields() {
    using V = VectorJSON;
    return cspwire::JSONMembers(
        cspwire::JSONMember<&V::protocol_name>("protocol_name"),
        cspwire::JSONMember<&V::init_prologue>("init_prologue"),
        cspwire::JSONMember<&V::init_ephemeral>("init_ephemeral"),
        cspwire::JSONMember<&V::resp_prologue>("resp_prologue"),
        cspwire::JSONMember<&V::resp_ephemeral>("resp_ephemeral"),
        cspwire::JSONMember<&V::handshake_hash>("handshake_hash"),
        cspwire::JSONMember<&V::messages>("messages"));
  }
};
struct FileJSON {
  std::vector<VectorJSON> vectors;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&FileJSON::vectors>("vectors"));
  }
};

Vector LoadVector() {
  std::ifstream in(std::string(QS_SHARED_ROOT) + "/reference/noise-nn-vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  FileJSON file;
  base::Error err = cspwire::DecodeJSONObject(text.str(), 1 << 16, file);
  EXPECT_TRUE(err.ok()) << err;
  Vector v;
  if (err || file.vectors.size() != 1) return v;
  const VectorJSON& j = file.vectors[0];
  auto hex = [](const std::string& h) { return base::FromHex(h).value(); };
  v.protocol = j.protocol_name;
  v.initPrologue = hex(j.init_prologue);
  v.initEphemeral = hex(j.init_ephemeral);
  v.respPrologue = hex(j.resp_prologue);
  v.respEphemeral = hex(j.resp_ephemeral);
  v.handshakeHash = hex(j.handshake_hash);
  for (const auto& m : j.messages) v.messages.emplace_back(hex(m.payload), hex(m.ciphertext));
  return v;
}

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
  EXPECT_TRUE(base::Is(b.DecryptWithAd({}, bad).error(), ErrNoiseDecrypt));
  EXPECT_EQ(b.Nonce(), 0u);
  EXPECT_TRUE(b.DecryptWithAd({}, *ct).has_value());

  a.SetNonce(kMaxNonce);
  EXPECT_TRUE(base::Is(a.EncryptWithAd({}, {}).error(), ErrNoiseNonceExhausted));
}

TEST(NoiseHandshakeState, RefusesOutOfTurnAndShortMessages) {
  base::ScriptedRandom r;
  HandshakeState resp(false, {}, r);
  EXPECT_TRUE(base::Is(resp.WriteMessage({}).error(), ErrNoiseState));
  EXPECT_TRUE(base::Is(resp.ReadMessage(Bytes(31)).error(), ErrNoiseMessage));
  // A failed read leaves the state unusable.
  EXPECT_TRUE(base::Is(resp.ReadMessage(Bytes(32, 9)).error(), ErrNoiseState));

  HandshakeState init(true, {}, r);
  EXPECT_TRUE(base::Is(init.ReadMessage(Bytes(48)).error(), ErrNoiseState));
}

}  // namespace
}  // namespace cspjoin::noise
