// Binds and key confirmations: the five messages of a join and their refusals.
#include "companion/cspjoin/confirm.h"

#include <gtest/gtest.h>

#include "base/ed25519.h"
#include "base/testing/scripted_random.h"
#include "companion/cspwire/join.h"
#include "testkit/error_assert.h"

namespace cspjoin {
namespace {

using base::Bytes;

struct Keys {
  base::ScriptedRandom random;
  base::crypto::Ed25519KeyPair agent = base::crypto::Ed25519Generate(random);
  base::crypto::Ed25519KeyPair companion = base::crypto::Ed25519Generate(random);
  Bytes hash = Bytes(32, 0x5a);
  Bytes agentConf = Bytes(32, 0xa1);
  Bytes companionConf = Bytes(32, 0xc1);
};

TEST(JoinConfirm, FullExchangeVerifiesOnBothSides) {
  Keys k;
  Bytes m1 = ASSERT_VALUE(EncodeBind(RoleAgent, k.hash, k.agent.privateKey.view()));
  ASSERT_FALSE(DecodeBind(RoleAgent, m1, k.hash, k.agent.publicKey));
  Bytes m2 = ASSERT_VALUE(EncodeBind(RoleCompanion, k.hash, k.companion.privateKey.view()));
  ASSERT_FALSE(DecodeBind(RoleCompanion, m2, k.hash, k.companion.publicKey));
  Bytes m3 = ASSERT_VALUE(EncodeAgentFinished(k.agentConf, k.hash, m1, m2));
  ASSERT_FALSE(VerifyAgentFinished(k.agentConf, m3, k.hash, m1, m2));
  Bytes m4 = ASSERT_VALUE(EncodeCompanionReady(k.companionConf, k.hash, m1, m2, m3));
  ASSERT_FALSE(VerifyCompanionReady(k.companionConf, m4, k.hash, m1, m2, m3));
  Bytes m5 = ASSERT_VALUE(EncodeAgentReadyAck(k.agentConf, k.hash, m1, m2, m3, m4));
  ASSERT_FALSE(VerifyAgentReadyAck(k.agentConf, m5, k.hash, m1, m2, m3, m4));

  // The wire form: {1: 1, 2: profile, 3: suite, 4: kind, 5: hash, 6: proof}.
  BindMessage bind;
  ASSERT_FALSE(cspwire::UnmarshalExact(m1, bind));
  EXPECT_EQ(bind.Kind, "agent_bind");
  EXPECT_EQ(bind.Suite.size(), 103u);
  EXPECT_EQ(bind.Signature.size(), 64u);
  EXPECT_TRUE(base::crypto::Ed25519Verify(
      k.agent.publicKey,
      base::Concat(
          {base::AsBytes(std::string_view("QS link_join_v1 PoP\0controller\0", 31)), k.hash}),
      bind.Signature));
}

TEST(JoinConfirm, BindRefusals) {
  Keys k;
  Bytes m2 = ASSERT_VALUE(EncodeBind(RoleCompanion, k.hash, k.companion.privateKey.view()));
  // The companion's own bind reflected as message 1: wrong kind...
  EXPECT_TRUE(base::Is(DecodeBind(RoleAgent, m2, k.hash, k.companion.publicKey), ErrPoPBind));
  // ...and with the kind changed its signature covers "target" and the wrong key.
  BindMessage m;
  ASSERT_FALSE(cspwire::UnmarshalExact(m2, m));
  m.Kind = "agent_bind";
  Bytes relabelled = ASSERT_VALUE(cspwire::Marshal(m));
  EXPECT_TRUE(
      base::Is(DecodeBind(RoleAgent, relabelled, k.hash, k.agent.publicKey), ErrPoPSignature));
  EXPECT_TRUE(
      base::Is(DecodeBind(RoleAgent, relabelled, k.hash, k.companion.publicKey), ErrPoPSignature));

  Bytes m1 = ASSERT_VALUE(EncodeBind(RoleAgent, k.hash, k.agent.privateKey.view()));
  Bytes otherHash = k.hash;
  otherHash[31] ^= 1;
  EXPECT_TRUE(base::Is(DecodeBind(RoleAgent, m1, otherHash, k.agent.publicKey), ErrPoPBind));
  EXPECT_TRUE(base::Is(DecodeBind(2, m1, k.hash, k.agent.publicKey), ErrPoPBind));
  EXPECT_TRUE(base::Is(DecodeBind(RoleAgent, m1, Bytes(31), k.agent.publicKey), ErrPoPInputs));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(EncodeBind(RoleAgent, k.hash, Bytes(32))), ErrPoPInputs));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(EncodeBind(2, k.hash, k.agent.privateKey.view())), ErrPoPRole));

  struct Case {
    const char* name;
    void (*edit)(BindMessage&);
  } cases[] = {
      {"version 2", [](BindMessage& b) { b.Version = 2; }},
      {"suite", [](BindMessage& b) { b.Suite.back() = '1'; }},
      {"profile", [](BindMessage& b) { b.Profile = "link_join_v2"; }},
      {"short signature", [](BindMessage& b) { b.Signature.mutable_bytes().pop_back(); }},
  };
  for (const auto& c : cases) {
    BindMessage b;
    ASSERT_FALSE(cspwire::UnmarshalExact(m1, b));
    c.edit(b);
    EXPECT_TRUE(base::Is(
        DecodeBind(RoleAgent, ASSERT_VALUE(cspwire::Marshal(b)), k.hash, k.agent.publicKey),
        ErrPoPBind))
        << c.name;
  }
  // The exact decoder refuses trailing bytes and non-canonical forms.
  Bytes trailing = m1;
  trailing.push_back(0);
  EXPECT_TRUE(DecodeBind(RoleAgent, trailing, k.hash, k.agent.publicKey));
  EXPECT_FALSE(base::Is(DecodeBind(RoleAgent, trailing, k.hash, k.agent.publicKey), ErrPoPBind));
  Bytes extraKey = m1;
  extraKey[0] = 0xa7;  // a map of 7 pairs, the last missing
  EXPECT_TRUE(DecodeBind(RoleAgent, extraKey, k.hash, k.agent.publicKey));
}

TEST(JoinConfirm, ConfirmationRefusals) {
  Keys k;
  Bytes m1 = ASSERT_VALUE(EncodeBind(RoleAgent, k.hash, k.agent.privateKey.view()));
  Bytes m2 = ASSERT_VALUE(EncodeBind(RoleCompanion, k.hash, k.companion.privateKey.view()));
  // Over the messages reversed.
  Bytes reversed = ASSERT_VALUE(EncodeAgentFinished(k.agentConf, k.hash, m2, m1));
  EXPECT_TRUE(
      base::Is(VerifyAgentFinished(k.agentConf, reversed, k.hash, m1, m2), ErrKeyConfirmation));
  Bytes m3 = ASSERT_VALUE(EncodeAgentFinished(k.agentConf, k.hash, m1, m2));
  Bytes m4 = ASSERT_VALUE(EncodeCompanionReady(k.companionConf, k.hash, m1, m2, m3));
  // Message 5 under the companion's key.
  Bytes wrongKey = ASSERT_VALUE(EncodeAgentReadyAck(k.companionConf, k.hash, m1, m2, m3, m4));
  EXPECT_TRUE(base::Is(VerifyAgentReadyAck(k.agentConf, wrongKey, k.hash, m1, m2, m3, m4),
                       ErrKeyConfirmation));
  // Message 4 presented as message 3: other kind.
  EXPECT_TRUE(
      base::Is(VerifyAgentFinished(k.companionConf, m4, k.hash, m1, m2), ErrKeyConfirmation));
  ConfirmationMessage c;
  ASSERT_FALSE(cspwire::UnmarshalExact(m3, c));
  c.Version = 2;
  EXPECT_TRUE(
      base::Is(VerifyAgentFinished(k.agentConf, ASSERT_VALUE(cspwire::Marshal(c)), k.hash, m1, m2),
               ErrKeyConfirmation));
  EXPECT_TRUE(base::Is(VerifyAgentFinished(Bytes(31), m3, k.hash, m1, m2), ErrConfirmationInputs));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(EncodeCompanionReady(k.companionConf, Bytes(33), m1, m2, m3)),
               ErrConfirmationInputs));
}

}  // namespace
}  // namespace cspjoin
