// The join handshake, export, transcript, key schedule and transport.
#include "companion/cspjoin/handshake.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "companion/cspwire/cbor.h"
#include "testkit/error_assert.h"

namespace cspjoin {
namespace {

using base::Bytes;

const Bytes kT0 = base::ToBytes("T0 of a join");

struct Joined {
  std::unique_ptr<Transport> agent, companion;
  Exported agentExport, companionExport;
  Bytes m1, m2;
};

// Runs both sides of the Noise step in process.
Joined Join(base::ByteView agentT0 = kT0, base::ByteView companionT0 = kT0) {
  Joined j;
  auto agent = ASSERT_VALUE(NewHandshake(RoleAgent, agentT0, base::SystemRandom()));
  auto companion = ASSERT_VALUE(NewHandshake(RoleCompanion, companionT0, base::SystemRandom()));
  j.m1 = ASSERT_VALUE(agent->WriteMessage1());
  EXPECT_FALSE(companion->ReadMessage1(j.m1));
  auto m2 = ASSERT_VALUE(companion->WriteMessage2());
  j.m2 = m2.message;
  j.companionExport = ASSERT_VALUE(m2.pair->ExportAndRekey());
  j.agentExport = ASSERT_VALUE(ASSERT_VALUE(agent->ReadMessage2(j.m2))->ExportAndRekey());
  j.agent = j.agentExport.TakeTransport();
  j.companion = j.companionExport.TakeTransport();
  return j;
}

TEST(JoinHandshake, BothSidesAgreeOnBindingExporterAndFrames) {
  Joined j = Join();
  EXPECT_EQ(j.m1.size(), 32u);
  EXPECT_EQ(j.m2.size(), 48u);
  EXPECT_EQ(j.agentExport.ChannelBinding, j.companionExport.ChannelBinding);
  EXPECT_EQ(base::ToHex(j.agentExport.JoinExporter.view()),
            base::ToHex(j.companionExport.JoinExporter.view()));
  EXPECT_EQ(j.companionExport.TakeTransport(), nullptr);  // taken once

  for (int i = 0; i < 3; ++i) {
    auto sealed = ASSERT_VALUE(j.agent->Encrypt(base::AsBytes("to companion"), kT0));
    EXPECT_EQ(base::AsString(ASSERT_VALUE(j.companion->Decrypt(sealed, kT0)).view()),
              "to companion");
    auto back = ASSERT_VALUE(j.companion->Encrypt(base::AsBytes("to agent"), kT0));
    EXPECT_EQ(base::AsString(ASSERT_VALUE(j.agent->Decrypt(back, kT0)).view()), "to agent");
  }
}

TEST(JoinHandshake, ExporterUsesKeysBeforeRekeyAndFramesKeysAfterIt) {
  // Drive the framework directly as an agent that can see its split keys.
  auto companion = ASSERT_VALUE(NewHandshake(RoleCompanion, kT0, base::SystemRandom()));
  noise::HandshakeState agent(true, NoisePrologue(kT0), base::SystemRandom());
  Bytes m1 = ASSERT_VALUE(agent.WriteMessage({}));
  ASSERT_FALSE(companion->ReadMessage1(m1));
  auto m2 = ASSERT_VALUE(companion->WriteMessage2());
  ASSERT_TRUE(agent.ReadMessage(m2.message).has_value());
  auto [c1, c2] = *agent.TakeSplit();
  auto exported = ASSERT_VALUE(m2.pair->ExportAndRekey());

  Bytes keys = base::Concat({c1.Key(), c2.Key()});
  auto expected =
      base::crypto::HkdfExtract(base::crypto::HashAlgorithm::kSha256, agent.HandshakeHash(), keys);
  EXPECT_EQ(base::ToHex(exported.JoinExporter.view()), base::ToHex(expected.view()));
  EXPECT_EQ(exported.ChannelBinding, agent.HandshakeHash());

  auto transport = exported.TakeTransport();
  auto sealed = ASSERT_VALUE(transport->Encrypt(base::AsBytes("hello"), kT0));
  // A peer that skipped the rekey cannot open the frame.
  auto ad = ASSERT_VALUE(transportAD(sealed.size(), kT0));
  noise::CipherState unRekeyed;
  ASSERT_FALSE(unRekeyed.InitializeKey(c2.Key()));
  EXPECT_FALSE(unRekeyed.DecryptWithAd(ad, sealed).has_value());
  ASSERT_FALSE(c2.Rekey());
  EXPECT_EQ(base::AsString(ASSERT_VALUE(c2.DecryptWithAd(ad, sealed)).view()), "hello");

  // A frame sealed under another kind's header does not open as 0x20.
  ASSERT_FALSE(c1.Rekey());
  Bytes plaintext = base::ToBytes("to companion");
  auto otherAD = ASSERT_VALUE(transportAD(plaintext.size() + 16, kT0));
  otherAD[0] = 0x36;
  auto wrongKind = ASSERT_VALUE(c1.EncryptWithAd(otherAD, plaintext));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(transport->Decrypt(wrongKind, kT0)), ErrTransportAuthentication));
}

TEST(JoinHandshake, RefusalsOfTheNoiseStep) {
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(NewHandshake(2, kT0, base::SystemRandom())), ErrHandshakeInputs));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewHandshake(RoleCompanion, {}, base::SystemRandom())),
                       ErrHandshakeInputs));

  auto agent = ASSERT_VALUE(NewHandshake(RoleAgent, kT0, base::SystemRandom()));
  Bytes m1 = ASSERT_VALUE(agent->WriteMessage1());
  for (std::size_t size : {31, 33}) {
    auto hs = ASSERT_VALUE(NewHandshake(RoleCompanion, kT0, base::SystemRandom()));
    Bytes m(m1);
    m.resize(size, 0);
    EXPECT_TRUE(base::Is(hs->ReadMessage1(m), ErrNoiseMessage1)) << size;
    EXPECT_TRUE(base::Is(hs->ReadMessage1(m1), ErrNoiseMessage1)) << "state discarded";
  }

  auto hs = ASSERT_VALUE(NewHandshake(RoleCompanion, kT0, base::SystemRandom()));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(hs->WriteMessage2()), ErrNoiseMessage2State));
  ASSERT_FALSE(hs->ReadMessage1(m1)) << "an early WriteMessage2 leaves the handshake usable";
  EXPECT_TRUE(base::Is(hs->ReadMessage1(m1), ErrNoiseMessage1)) << "second message 1";

  // A second ReadMessage1 discarded the state: message 2 is no longer allowed.
  EXPECT_TRUE(base::Is(testkit::ErrorOf(hs->WriteMessage2()), ErrNoiseMessage2State));

  auto hs2 = ASSERT_VALUE(NewHandshake(RoleCompanion, kT0, base::SystemRandom()));
  ASSERT_FALSE(hs2->ReadMessage1(m1));
  auto m2 = ASSERT_VALUE(hs2->WriteMessage2());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(hs2->WriteMessage2()), ErrNoiseMessage2State));
  ASSERT_TRUE(m2.pair->ExportAndRekey().has_value());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(m2.pair->ExportAndRekey()), ErrSplitPairConsumed));
}

TEST(JoinHandshake, DifferentT0LetsCompanionAcceptButAgentFailsOnMessage2) {
  auto agent =
      ASSERT_VALUE(NewHandshake(RoleAgent, base::AsBytes("other T0"), base::SystemRandom()));
  auto companion = ASSERT_VALUE(NewHandshake(RoleCompanion, kT0, base::SystemRandom()));
  Bytes m1 = ASSERT_VALUE(agent->WriteMessage1());
  ASSERT_FALSE(companion->ReadMessage1(m1));
  auto m2 = ASSERT_VALUE(companion->WriteMessage2());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(agent->ReadMessage2(m2.message)), ErrNoiseMessage2));
}

TEST(JoinTranscript, EncodesFourByteStringsAndHashesWithLabel) {
  Bytes m1(32, 1), m2(48, 2), cb(32, 3);
  auto t = ASSERT_VALUE(JoinTranscript(kT0, m1, m2, cb));
  std::vector<base::NullableBytes> items{kT0, m1, m2, cb};
  EXPECT_EQ(t.encoded, ASSERT_VALUE(cspwire::Marshal(items)));
  EXPECT_EQ(t.encoded[0], 0x84);
  auto expected = base::crypto::Sha256(
      {base::AsBytes(std::string_view("QS link_join_v1 composite transcript\0", 37)), t.encoded});
  EXPECT_EQ(t.hash, expected);

  for (auto [a, b, c, d] :
       std::vector<std::tuple<Bytes, Bytes, Bytes, Bytes>>{{{}, m1, m2, cb},
                                                           {kT0, Bytes(31), m2, cb},
                                                           {kT0, m1, Bytes(47), cb},
                                                           {kT0, m1, m2, Bytes(33)}})
    EXPECT_TRUE(base::Is(testkit::ErrorOf(JoinTranscript(a, b, c, d)), ErrTranscriptInputs));
}

TEST(JoinDerive, KeysFollowLabelsAndSASIsBase32) {
  Bytes exporter(32, 0x11), hash(32, 0x22);
  auto d = ASSERT_VALUE(Derive(exporter, hash));
  auto expand = [&](std::string_view label, std::size_t n) {
    return base::ToHex(
        ASSERT_VALUE(base::crypto::HkdfExpand(base::crypto::HashAlgorithm::kSha256, exporter,
                                              base::Concat({base::AsBytes(label), hash}), n))
            .view());
  };
  EXPECT_EQ(base::ToHex(d.AgentConfirmation.view()), expand(kAgentConfirmationLabel, 32));
  EXPECT_EQ(base::ToHex(d.CompanionConfirmation.view()), expand(kCompanionConfirmationLabel, 32));
  EXPECT_EQ(base::ToHex(d.SASBytes.view()), expand(kSASLabel, 5));
  EXPECT_EQ(d.SAS, SASText(d.SASBytes.view()));
  EXPECT_EQ(d.SAS.size(), 8u);
  EXPECT_EQ(d.SAS.find_first_not_of(kSASAlphabet), std::string::npos);

  // RFC 4648 test vector "fooba" -> "MZXW6YTB".
  EXPECT_EQ(SASText(base::AsBytes("fooba")), "MZXW6YTB");
  EXPECT_EQ(SASText(Bytes(5, 0xff)), "77777777");
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Derive(Bytes(31), hash)), ErrDeriveInputs));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Derive(exporter, Bytes(33))), ErrDeriveInputs));
}

TEST(JoinTransport, SizeBoundsAndClosing) {
  Joined j = Join();
  EXPECT_EQ(ASSERT_VALUE(j.companion->Encrypt({}, kT0)).size(), 16u);
  EXPECT_EQ(ASSERT_VALUE(j.companion->Encrypt(Bytes(16368), kT0)).size(), 16384u);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(j.companion->Encrypt(Bytes(16369), kT0)), ErrTransportUnavailable));
  EXPECT_FALSE(j.companion->Closed()) << "an oversize plaintext leaves the transport open";
  EXPECT_TRUE(j.companion->Encrypt(Bytes(1), kT0).has_value());

  for (std::size_t size : {15, 16385}) {
    Joined k = Join();
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(k.companion->Decrypt(Bytes(size), kT0)), ErrTransportFrame));
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(k.companion->Encrypt(Bytes(1), kT0)), ErrTransportUnavailable));
  }
  Joined k = Join();
  k.companion->Close();
  k.companion->Close();
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(k.companion->Decrypt(Bytes(16), kT0)), ErrTransportUnavailable));
}

TEST(JoinTransport, FramesBoundToLengthKindAndT0) {
  // The associated data is the 0x20 frame header and SHA-256(T0).
  auto ad = ASSERT_VALUE(transportAD(300, kT0));
  auto digest = base::crypto::Sha256(kT0);
  EXPECT_EQ(base::ToHex(base::ByteView(ad).first(5)), "200000012c");
  EXPECT_EQ(base::ToHex(base::ByteView(ad).subspan(5)), base::ToHex(digest));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(transportAD(300, {})), ErrTransportFrame));

  {
    Joined j = Join();
    auto sealed = ASSERT_VALUE(j.agent->Encrypt(base::AsBytes("x"), kT0));
    EXPECT_TRUE(base::Is(testkit::ErrorOf(j.companion->Decrypt(sealed, base::AsBytes("other"))),
                         ErrTransportAuthentication));
    EXPECT_TRUE(j.companion->Closed());
  }
  {
    Joined j = Join();
    auto sealed = ASSERT_VALUE(j.agent->Encrypt(base::AsBytes("x"), kT0));
    sealed.push_back(0);
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(j.companion->Decrypt(sealed, kT0)), ErrTransportAuthentication));
  }
  {
    // Frames must be opened in order.
    Joined j = Join();
    auto first = ASSERT_VALUE(j.agent->Encrypt(base::AsBytes("1"), kT0));
    auto second = ASSERT_VALUE(j.agent->Encrypt(base::AsBytes("2"), kT0));
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(j.companion->Decrypt(second, kT0)), ErrTransportAuthentication));
  }
}

// Each frame is bound to the binding it is given, also when the binding
// changes from one frame to the next on the same transport.
TEST(JoinTransport, EachFrameIsBoundToItsOwnBinding) {
  const Bytes other = base::ToBytes("T0 of another join");
  Joined j = Join();
  auto first = ASSERT_VALUE(j.agent->Encrypt(base::AsBytes("1"), kT0));
  auto second = ASSERT_VALUE(j.agent->Encrypt(base::AsBytes("2"), other));
  auto third = ASSERT_VALUE(j.agent->Encrypt(base::AsBytes("3"), kT0));
  EXPECT_EQ(ASSERT_VALUE(j.companion->Decrypt(first, kT0)).view()[0], '1');
  EXPECT_EQ(ASSERT_VALUE(j.companion->Decrypt(second, other)).view()[0], '2');
  EXPECT_EQ(ASSERT_VALUE(j.companion->Decrypt(third, kT0)).view()[0], '3');

  Joined k = Join();
  auto sealed = ASSERT_VALUE(k.agent->Encrypt(base::AsBytes("1"), kT0));
  auto next = ASSERT_VALUE(k.agent->Encrypt(base::AsBytes("2"), kT0));
  ASSERT_TRUE(k.companion->Decrypt(sealed, kT0).has_value());
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(k.companion->Decrypt(next, other)), ErrTransportAuthentication));
  EXPECT_TRUE(k.companion->Closed());
}

}  // namespace
}  // namespace cspjoin
