#include "companion/csplogin/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/ed25519.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/csplogin/login.h"
#include "testkit/error_assert.h"

namespace csplogin {
namespace {

using base::Bytes;

struct Keys {
  base::ScriptedRandom random;
  base::crypto::Ed25519KeyPair agent = base::crypto::Ed25519Generate(random);
  base::crypto::Ed25519KeyPair companion = base::crypto::Ed25519Generate(random);
  Bytes hash = Bytes(64, 0x7A);
  Derived derived = ASSERT_VALUE(Derive(Bytes(64, 0x5E), hash));
  base::ByteView agentKey() const { return derived.AgentConfirmation.view(); }
  base::ByteView companionKey() const { return derived.CompanionConfirmation.view(); }
};

TEST(Bind, RolesLabelsAndRefusals) {
  Keys k;
  Bytes ba = ASSERT_VALUE(EncodeBind(kRoleController, k.hash, k.agent.privateKey.view()));
  Bytes bc = ASSERT_VALUE(EncodeBind(kRoleTarget, k.hash, k.companion.privateKey.view()));
  EXPECT_TRUE(VerifyBind(kRoleController, ba, k.hash, k.agent.publicKey).ok());
  EXPECT_TRUE(VerifyBind(kRoleTarget, bc, k.hash, k.companion.publicKey).ok());

  // A controller bind signed over the target label.
  BindMessage forged;
  ASSERT_FALSE(cspwire::UnmarshalExact(ba, forged));
  auto sig = ASSERT_VALUE(base::crypto::Ed25519Sign(
      k.agent.privateKey.view(), base::Concat({base::AsBytes(kPoPTargetLabel), k.hash})));
  forged.Signature = base::ByteView(sig);
  Bytes forgedBytes = ASSERT_VALUE(cspwire::Marshal(forged));

  Bytes otherHash(64, 0x7B);
  struct Case {
    const char* what;
    base::Error err;
    const char* error;
  } cases[] = {
      {"signature over the target label",
       VerifyBind(kRoleController, forgedBytes, k.hash, k.agent.publicKey),
       "login PoP signature rejected"},
      {"companion bind where the agent bind is expected",
       VerifyBind(kRoleController, bc, k.hash, k.companion.publicKey), "login PoP bind rejected"},
      {"another transcript", VerifyBind(kRoleController, ba, otherHash, k.agent.publicKey),
       "login PoP bind rejected"},
      {"another key", VerifyBind(kRoleController, ba, k.hash, k.companion.publicKey),
       "login PoP signature rejected"},
      {"trailing byte",
       VerifyBind(kRoleController, base::Concat({ba, Bytes{0}}), k.hash, k.agent.publicKey),
       "login PoP bind rejected"},
      {"role 2 to verify", VerifyBind(2, ba, k.hash, k.agent.publicKey),
       "bounded login PoP inputs required"},
      {"31-byte public key", VerifyBind(kRoleController, ba, k.hash, Bytes(31)),
       "bounded login PoP inputs required"},
      {"role 2 to encode", testkit::ErrorOf(EncodeBind(2, k.hash, k.agent.privateKey.view())),
       "bounded login PoP inputs required"},
      {"32-byte private key", testkit::ErrorOf(EncodeBind(kRoleController, k.hash, Bytes(32))),
       "bounded login PoP inputs required"},
      {"63-byte hash",
       testkit::ErrorOf(EncodeBind(kRoleTarget, Bytes(63), k.companion.privateKey.view())),
       "bounded login PoP inputs required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.error) << c.what;
}

TEST(AgentFinished, MacMatchesAnIndependentHMAC) {
  // Key and hash as in Derive's independent vector; MAC computed with Python.
  Bytes hash(64);
  for (int i = 0; i < 64; ++i) hash[i] = static_cast<std::uint8_t>(64 + i);
  auto key = base::FromHex(
                 "e8c9e0908f1cb47460a172ed4b0d50cbfe0c8f1c07324e66ee87c0bfc464fff5"
                 "7069302f29e4824e580cd1bef6e30d50c0e346f03834308f7a24d0dd57b5bd7d")
                 .value();
  Bytes fa = ASSERT_VALUE(
      EncodeAgentFinished(key, hash, base::AsBytes("Ba-bytes"), base::AsBytes("Bc-bytes")));
  FinishedMessage m;
  ASSERT_FALSE(cspwire::UnmarshalExact(fa, m));
  EXPECT_EQ(m.Kind, "agent_login_finished");
  EXPECT_EQ(base::ToHex(m.MAC),
            "d2ac9c431cc618cfb94e328a74f0a16276dcc319ae4b212291ea56dd4e2a862d"
            "3f617b0e35c828cd7388717ff0269bcbee5c4662b711c9579243b07eb1c40a16");
}

TEST(AgentFinished, Refusals) {
  Keys k;
  Bytes ba(100, 0xBA), bc(90, 0xBC);
  Bytes fa = ASSERT_VALUE(EncodeAgentFinished(k.agentKey(), k.hash, ba, bc));
  EXPECT_TRUE(VerifyAgentFinished(k.agentKey(), fa, k.hash, ba, bc).ok());
  struct Case {
    const char* what;
    Bytes message;
  } cases[] = {
      {"companion confirmation key",
       ASSERT_VALUE(EncodeAgentFinished(k.companionKey(), k.hash, ba, bc))},
      {"Bc then Ba", ASSERT_VALUE(EncodeAgentFinished(k.agentKey(), k.hash, bc, ba))},
      {"ack in place of finished",
       ASSERT_VALUE(EncodeAgentAck(k.agentKey(), k.hash, ba, bc, {}, {}, {}))},
      {"not CBOR", Bytes{0xFF}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VerifyAgentFinished(k.agentKey(), c.message, k.hash, ba, bc).Message(),
              "agent login finished rejected")
        << c.what;
  EXPECT_EQ(VerifyAgentFinished(Bytes(32), fa, k.hash, ba, bc).Message(),
            "64-byte login confirmation inputs required");
}

ReconciliationBody Body(std::uint64_t status, const Bytes& hash) {
  ReconciliationBody b;
  b.Version = 1;
  b.Profile = std::string(kLoginProfile);
  b.Suite = std::string(kLoginSuite);
  b.Kind = std::string(kKindReconciliation);
  b.TranscriptHash = hash;
  b.Status = status;
  return b;
}

TEST(Reconciliation, Rules) {
  Keys k;
  const Bytes h32(32, 0x33);
  auto committed = [&](ReconciliationBody& b) {
    b.Status = 1;
    b.EnrollmentID = h32;
    b.ClientCommitNonce = h32;
    b.ReceiptHash = h32;
    b.AuthorizedReceipt = Bytes(200, 0xAA);
  };
  auto direct = [&](ReconciliationBody& b) {
    b.Status = 2;
    b.Status2Core = Bytes(40, 0xC0);
    b.DirectRetry = true;
  };
  auto relay = [&](ReconciliationBody& b) {
    b.Status = 2;
    b.EnrollmentID = base::NullableBytes::Empty();
    b.ClientCommitNonce = base::NullableBytes::Empty();
    b.ReceiptHash = base::NullableBytes::Empty();
    b.AuthorizedReceipt = base::NullableBytes::Empty();
    b.Status2Core = Bytes(40, 0xC0);
    b.RetryCapabilitySHA256 = h32;
    b.RetryRelease = Bytes(100, 0xE1);
    b.RetryWaitingObservation = Bytes(60, 0xE2);
  };
  using Change = std::function<void(ReconciliationBody&)>;
  struct Case {
    const char* what;
    Change change;
    const char* error;
  } cases[] = {
      {"status 0", [](auto&) {}, nullptr},
      {"status 0 with empty recovery strings",
       [](auto& b) { b.EnrollmentID = base::NullableBytes::Empty(); }, nullptr},
      {"status 0 with a receipt", [](auto& b) { b.AuthorizedReceipt = Bytes(10, 1); },
       "neutral reconciliation carries recovery data"},
      {"status 0 with direct retry", [](auto& b) { b.DirectRetry = true; },
       "non-status-2 reconciliation carries retry data"},
      {"status 0 with a core", [](auto& b) { b.Status2Core = Bytes(5, 1); },
       "non-status-2 reconciliation carries retry data"},
      {"status 1", committed, nullptr},
      {"status 1 without receipt hash",
       [&](auto& b) {
         committed(b);
         b.ReceiptHash = base::NullableBytes();
       },
       "committed reconciliation incomplete"},
      {"status 1 with an empty receipt",
       [&](auto& b) {
         committed(b);
         b.AuthorizedReceipt = base::NullableBytes::Empty();
       },
       "committed reconciliation incomplete"},
      {"status 1 with a retry release",
       [&](auto& b) {
         committed(b);
         b.RetryRelease = Bytes(3, 1);
       },
       "non-status-2 reconciliation carries retry data"},
      {"status 2 direct", direct, nullptr},
      {"status 2 direct without core",
       [&](auto& b) {
         direct(b);
         b.Status2Core = base::NullableBytes::Empty();
       },
       "status-2 reconciliation extension incomplete"},
      {"status 2 direct with a release",
       [&](auto& b) {
         direct(b);
         b.RetryRelease = Bytes(3, 1);
       },
       "status-2 reconciliation extension incomplete"},
      {"status 2 relay", relay, nullptr},
      {"status 2 relay without release",
       [&](auto& b) {
         relay(b);
         b.RetryRelease = base::NullableBytes();
       },
       "status-2 reconciliation extension incomplete"},
      {"status 2 relay without capability digest",
       [&](auto& b) {
         relay(b);
         b.RetryCapabilitySHA256 = base::NullableBytes::Empty();
       },
       "status-2 reconciliation extension incomplete"},
      {"status 2 relay with a 31-byte capability digest",
       [&](auto& b) {
         relay(b);
         b.RetryCapabilitySHA256 = Bytes(31, 1);
       },
       "companion reconciliation body rejected"},
      {"status 2 with an enrollment ID",
       [&](auto& b) {
         relay(b);
         b.EnrollmentID = h32;
       },
       "neutral reconciliation carries recovery data"},
      {"status 3", [](auto& b) { b.Status = 3; }, "companion reconciliation body rejected"},
      {"receipt of 4097 bytes",
       [&](auto& b) {
         committed(b);
         b.AuthorizedReceipt = Bytes(4097, 1);
       },
       "companion reconciliation body rejected"},
      {"other transcript", [](auto& b) { b.TranscriptHash = Bytes(64, 0x7B); },
       "companion reconciliation body rejected"},
      {"wrong kind", [](auto& b) { b.Kind = "companion_login_ready"; },
       "companion reconciliation body rejected"},
  };
  for (const auto& c : cases) {
    ReconciliationBody b = Body(0, k.hash);
    c.change(b);
    base::Error err = b.Validate(k.hash);
    if (c.error)
      EXPECT_EQ(err.Message(), c.error) << c.what;
    else
      EXPECT_TRUE(err.ok()) << c.what << ": " << err;
  }
}

TEST(Reconciliation, EncodersWriteNullAndEmptyApart) {
  Keys k;
  Bytes ba(100, 0xBA), bc(90, 0xBC), fa(80, 0xFA);
  const Bytes h32(32, 0x33);
  auto open = [&](const base::Result<Bytes>& r) {
    return ASSERT_VALUE(
        VerifyReconciliation(k.companionKey(), ASSERT_VALUE(r), k.hash, ba, bc, fa));
  };

  ReconciliationBody neutral =
      open(EncodeReconciliation(k.companionKey(), k.hash, ba, bc, fa, 0, {}, {}, {}, {}));
  EXPECT_EQ(neutral.Status, 0u);
  for (const base::NullableBytes* f :
       {&neutral.EnrollmentID, &neutral.ClientCommitNonce, &neutral.ReceiptHash,
        &neutral.AuthorizedReceipt, &neutral.Status2Core, &neutral.RetryCapabilitySHA256,
        &neutral.RetryRelease, &neutral.RetryWaitingObservation})
    EXPECT_TRUE(f->IsNull());
  EXPECT_FALSE(neutral.DirectRetry);

  ReconciliationBody committed = open(EncodeReconciliation(k.companionKey(), k.hash, ba, bc, fa, 1,
                                                           h32, h32, h32, Bytes(4096, 0xAA)));
  EXPECT_EQ(committed.AuthorizedReceipt.size(), 4096u);
  EXPECT_TRUE(committed.Status2Core.IsNull());

  ReconciliationBody direct = open(
      EncodeDirectStatus2Reconciliation(k.companionKey(), k.hash, ba, bc, fa, Bytes(1024, 0xC0)));
  EXPECT_TRUE(direct.DirectRetry);
  EXPECT_TRUE(direct.EnrollmentID.IsNull());
  EXPECT_TRUE(direct.AuthorizedReceipt.IsNull());
  EXPECT_TRUE(direct.RetryRelease.IsNull());

  ReconciliationBody relay =
      open(EncodeStatus2Reconciliation(k.companionKey(), k.hash, ba, bc, fa, Bytes(1024, 0xC0), h32,
                                       Bytes(3072, 0xE1), Bytes(1024, 0xE2)));
  EXPECT_FALSE(relay.DirectRetry);
  for (const base::NullableBytes* f : {&relay.EnrollmentID, &relay.ClientCommitNonce,
                                       &relay.ReceiptHash, &relay.AuthorizedReceipt}) {
    EXPECT_FALSE(f->IsNull());
    EXPECT_TRUE(f->empty());
  }

  struct Case {
    const char* what;
    base::Result<Bytes> got;
    const char* error;
  } cases[] = {
      {"status 2 through the plain encoder",
       EncodeReconciliation(k.companionKey(), k.hash, ba, bc, fa, 2, {}, {}, {}, {}),
       "status-2 reconciliation extension required"},
      {"status 3", EncodeReconciliation(k.companionKey(), k.hash, ba, bc, fa, 3, {}, {}, {}, {}),
       "companion reconciliation body rejected"},
      {"status 1 without receipt hash",
       EncodeReconciliation(k.companionKey(), k.hash, ba, bc, fa, 1, h32, h32, {}, Bytes(9, 1)),
       "committed reconciliation incomplete"},
      {"direct without core",
       EncodeDirectStatus2Reconciliation(k.companionKey(), k.hash, ba, bc, fa, {}),
       "status-2 reconciliation extension incomplete"},
      {"relay without release",
       EncodeStatus2Reconciliation(k.companionKey(), k.hash, ba, bc, fa, Bytes(5, 1), h32, {},
                                   Bytes(5, 2)),
       "status-2 reconciliation extension incomplete"},
      {"short confirmation key",
       EncodeReconciliation(Bytes(63), k.hash, ba, bc, fa, 0, {}, {}, {}, {}),
       "64-byte login confirmation inputs required"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().Message(), c.error) << c.what;
  }

  // The MAC covers Ba, Bc and Fa.
  Bytes r =
      ASSERT_VALUE(EncodeReconciliation(k.companionKey(), k.hash, ba, bc, fa, 0, {}, {}, {}, {}));
  EXPECT_EQ(
      testkit::ErrorOf(VerifyReconciliation(k.companionKey(), r, k.hash, ba, bc, Bytes(80, 0xFB)))
          .Message(),
      "companion reconciliation rejected");
}

TEST(ReadyAndAck, RoundTripAndRefusals) {
  Keys k;
  Bytes ba(100, 0xBA), bc(90, 0xBC), fa(80, 0xFA), r(120, 0x0E);
  Bytes consent(32, 0xC5), grant(32, 0x6A);
  Bytes y =
      ASSERT_VALUE(EncodeCompanionReady(k.companionKey(), k.hash, ba, bc, fa, r, consent, grant));
  auto ready = VerifyCompanionReady(k.companionKey(), y, k.hash, ba, bc, fa, r);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->ConsentRecordHash, base::NullableBytes(consent));
  EXPECT_EQ(testkit::ErrorOf(
                VerifyCompanionReady(k.companionKey(), y, k.hash, ba, bc, fa, Bytes(120, 0x0F)))
                .Message(),
            "companion login ready rejected");
  EXPECT_EQ(testkit::ErrorOf(
                EncodeCompanionReady(k.companionKey(), k.hash, ba, bc, fa, r, Bytes(31), grant))
                .Message(),
            "ready grant binding required");

  Bytes ka = ASSERT_VALUE(EncodeAgentAck(k.agentKey(), k.hash, ba, bc, fa, r, y));
  EXPECT_TRUE(VerifyAgentAck(k.agentKey(), ka, k.hash, ba, bc, fa, r, y).ok());
  Bytes finished = ASSERT_VALUE(EncodeAgentFinished(k.agentKey(), k.hash, ba, bc));
  EXPECT_EQ(VerifyAgentAck(k.agentKey(), finished, k.hash, ba, bc, fa, r, y).Message(),
            "agent login ack rejected");
  EXPECT_EQ(VerifyAgentAck(k.agentKey(), ka, k.hash, ba, bc, fa, r, Bytes(3, 1)).Message(),
            "agent login ack rejected");
}

TEST(Committed, WithAndWithoutApplicationTarget) {
  Keys k;
  Bytes ba(100, 0xBA), bc(90, 0xBC), fa(80, 0xFA), r(120, 0x0E), y(110, 0x0D), ka(70, 0x0A);
  Bytes attachment(32, 0xA1), slot(32, 0x51), consent(32, 0xC5), grant(32, 0x6A);
  CommittedChannel channel{attachment, slot, 7, consent, grant};
  auto verify = [&](const Bytes& m) {
    return VerifyCompanionCommitted(k.companionKey(), m, k.hash, ba, bc, fa, r, y, ka);
  };

  Bytes plain = ASSERT_VALUE(
      EncodeCompanionCommitted(k.companionKey(), k.hash, ba, bc, fa, r, y, ka, channel));
  auto body = verify(plain);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->ChannelGeneration, 7u);
  EXPECT_TRUE(body->ApplicationAdoptionTarget.IsNull());
  // Keys 11 and 12 are left out: the body map has ten pairs.
  AuthenticatedBody wrapper;
  ASSERT_FALSE(cspwire::UnmarshalExact(plain, wrapper));
  EXPECT_EQ(wrapper.Body.data()[0], 0xAA);

  Bytes target = base::ToBytes(std::string_view("https://app.example/adopt"));
  // Key 12 is the target's domain digest: SHA-256(domain ‖ 0x00 ‖ target).
  const std::uint8_t zero = 0;
  auto digest = base::crypto::Sha256(
      {base::AsBytes(std::string_view("QS Link Application adoption target v1")),
       base::ByteView(&zero, 1), target});
  Bytes withApp = ASSERT_VALUE(EncodeCompanionCommittedWithApplication(
      k.companionKey(), k.hash, ba, bc, fa, r, y, ka, channel, target, digest));
  body = verify(withApp);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->ApplicationAdoptionTarget, base::NullableBytes(target));
  ASSERT_FALSE(cspwire::UnmarshalExact(withApp, wrapper));
  EXPECT_EQ(wrapper.Body.data()[0], 0xAC);

  CommittedChannel generation0 = channel;
  generation0.channelGeneration = 0;
  CommittedChannel shortSlot = channel;
  shortSlot.channelSlotID = base::ByteView(slot).first(31);
  struct Case {
    const char* what;
    base::Result<Bytes> got;
  } cases[] = {
      {"target without digest",
       EncodeCompanionCommittedWithApplication(k.companionKey(), k.hash, ba, bc, fa, r, y, ka,
                                               channel, target, {})},
      {"513-byte target",
       EncodeCompanionCommittedWithApplication(k.companionKey(), k.hash, ba, bc, fa, r, y, ka,
                                               channel, Bytes(513, 1), digest)},
      {"digest without target",
       EncodeCompanionCommittedWithApplication(k.companionKey(), k.hash, ba, bc, fa, r, y, ka,
                                               channel, {}, digest)},
      {"generation 0",
       EncodeCompanionCommitted(k.companionKey(), k.hash, ba, bc, fa, r, y, ka, generation0)},
      {"31-byte slot",
       EncodeCompanionCommitted(k.companionKey(), k.hash, ba, bc, fa, r, y, ka, shortSlot)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().Message(), "committed channel binding rejected") << c.what;
  }

  // The encoder takes the digest as given; the controller checks it. A plain
  // SHA-256 of the target is not its digest.
  const Bytes otherDigest(32, 0xDD);
  const auto plainDigest = base::crypto::Sha256(target);
  for (base::ByteView wrong : {base::ByteView(otherDigest), base::ByteView(plainDigest)}) {
    Bytes wrongDigest = ASSERT_VALUE(EncodeCompanionCommittedWithApplication(
        k.companionKey(), k.hash, ba, bc, fa, r, y, ka, channel, target, wrong));
    EXPECT_EQ(testkit::ErrorOf(verify(wrongDigest)).Message(),
              "companion login committed rejected");
  }
  // The MAC covers Ka.
  EXPECT_EQ(testkit::ErrorOf(
                VerifyCompanionCommitted(k.companionKey(), plain, k.hash, ba, bc, fa, r, y, fa))
                .Message(),
            "companion login committed rejected");
}

}  // namespace
}  // namespace csplogin
