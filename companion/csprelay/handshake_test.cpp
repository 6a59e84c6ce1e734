#include "companion/csprelay/handshake.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/ed25519.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/relay_testing.h"
#include "companion/csprelay/stream.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;

const ValidityCheck kAlwaysValid = [] { return base::Error(); };

// Records the deadlines a handshake sets on its connection.
class DeadlineRecorder final : public cspcarrier::Conn {
 public:
  explicit DeadlineRecorder(cspcarrier::Conn& c) : c_(c) {}
  base::IOResult Read(base::MutableByteView b) override { return c_.Read(b); }
  base::IOResult Write(base::ByteView d) override { return c_.Write(d); }
  base::Error Close() override { return c_.Close(); }
  base::Error CloseWrite() override { return c_.CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return c_.LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return c_.RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override {
    set.push_back(t);
    return c_.SetDeadline(t);
  }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override { return c_.SetReadDeadline(t); }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override { return c_.SetWriteDeadline(t); }
  std::vector<cspcarrier::Deadline> set;

 private:
  cspcarrier::Conn& c_;
};

class HandshakeTest : public RelayFixture {
 protected:
  void SetUp() override { FillMaterial(material); }

  struct Outcome {
    base::Result<std::unique_ptr<cspcarrier::BufferedReader>> reader;
    std::unique_ptr<cspcarrier::Conn> conn;
    std::vector<testkit::FakeRelaySession> sessions;
  };
  Outcome Run(testkit::FakeRelayOptions options, const cspproductadmission::Admission* admission,
              const base::Context& ctx = base::Context::Background(),
              const ValidityCheck& valid = kAlwaysValid) {
    auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(options)));
    Outcome out{base::Fail(ErrChannelUnavailable), Dial(*relay), {}};
    auto prelude = ASSERT_VALUE(encodePrelude(material));
    out.reader = performRegistrationHandshakeWithProductAdmission(ctx, out.conn.get(), Capability(),
                                                                  prelude.bytes, valid, material,
                                                                  prelude.digest, admission);
    if (!out.reader) out.conn->Close();
    out.sessions = relay->WaitSessions(1, 10s);
    return out;
  }

  RegistrationMaterial material;
};

TEST_F(HandshakeTest, CapabilityNeedsItsOwnKeyAndAValidBinding) {
  base::ByteView key = trust.Key("companion").privateKey.view();
  EXPECT_TRUE(NewPossessionCapability(key, companion));
  EXPECT_RESULT_ERROR(NewPossessionCapability(trust.Key("other").privateKey.view(), companion),
                      ErrChannelUnavailable);
  EXPECT_RESULT_ERROR(NewPossessionCapability(key.first(63), companion), ErrChannelUnavailable);
  cspidentity::Binding invalid = companion;
  invalid.Generation = 0;
  EXPECT_RESULT_ERROR(NewPossessionCapability(key, invalid), ErrChannelUnavailable);
}

TEST_F(HandshakeTest, SignRefusesEmptyClosedAndEnded) {
  auto capability = Capability();
  auto signature = capability->sign(base::Context::Background(), base::AsBytes("m"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(
      base::crypto::Ed25519Verify(trust.PublicKey("companion"), base::AsBytes("m"), *signature));
  EXPECT_TRUE(
      ASSERT_VALUE(capability->requesterBinding(base::Context::Background())).Equal(companion));
  EXPECT_RESULT_ERROR(capability->sign(base::Context::Background(), {}), ErrChannelUnavailable);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR(capability->sign(ended, base::AsBytes("m")), ErrChannelUnavailable);
  EXPECT_RESULT_ERROR(capability->requesterBinding(ended), ErrChannelUnavailable);
  capability->Close();
  capability->Close();
  EXPECT_RESULT_ERROR(capability->sign(base::Context::Background(), base::AsBytes("m")),
                      ErrChannelUnavailable);
  EXPECT_RESULT_ERROR(capability->requesterBinding(base::Context::Background()),
                      ErrChannelUnavailable);
}

TEST_F(HandshakeTest, PreludeRulesAndLargestPrelude) {
  auto refused = [&](auto bend) {
    RegistrationMaterial m;
    FillMaterial(m);
    bend(m);
    return !encodePrelude(m);
  };
  EXPECT_TRUE(refused([](auto& m) { m.role = "Endpoint"; }));
  EXPECT_TRUE(refused([](auto& m) { m.role = "relay"; }));
  EXPECT_TRUE(refused([](auto& m) { m.route = base::Bytes(32, 0); }));
  EXPECT_TRUE(refused([](auto& m) { m.proof.clear(); }));
  EXPECT_TRUE(refused([](auto& m) { m.proof = base::Bytes(4097, 1); }));
  EXPECT_TRUE(refused([](auto& m) { m.ticket = base::Bytes(3073, 1); }));

  RegistrationMaterial m;
  FillMaterial(m);
  m.role = "controller";
  m.proof = base::Bytes(4096, 0xAA);
  m.ticket = base::Bytes(3072, 0xBB);
  auto p = ASSERT_VALUE(encodePrelude(m));
  ASSERT_EQ(p.bytes.size(), 7248u);
  EXPECT_EQ(base::ToHex(base::ByteView(p.bytes).subspan(72, 4)), "00001000");
  EXPECT_EQ(base::ToHex(base::ByteView(p.bytes).subspan(72 + 4 + 4096, 4)), "00000c00");
  EXPECT_EQ(p.digest, base::crypto::Sha256(p.bytes));
}

// The byte layouts against testdata/handshake_vectors.py.
TEST_F(HandshakeTest, KnownAnswers) {
  auto v = testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/csprelay/testdata/handshake_vectors.txt");
  RegistrationMaterial m;
  m.role = "endpoint";
  m.route = base::Bytes(32, 0x42);
  m.proof = base::ToBytes("proof");
  m.ticket = base::ToBytes("ticket-bytes");
  auto p = ASSERT_VALUE(encodePrelude(m));
  EXPECT_EQ(base::ToHex(p.bytes), v["prelude"]);
  EXPECT_EQ(base::ToHex(p.digest), v["prelude_digest"]);
  base::Bytes challenge(32);
  for (int i = 0; i < 32; ++i) challenge[i] = std::uint8_t(i);
  EXPECT_EQ(base::ToHex(relayCompletionIdentity(kCompletionLabel, m.ticket, p.digest, challenge)),
            v["completion_identity"]);
  EXPECT_EQ(base::ToHex(base::Concat({base::AsBytes(kPossessionLabel), p.digest, challenge})),
            v["possession_input"]);
}

TEST_F(HandshakeTest, ChallengeLines) {
  std::string good = "CHALLENGE " + base::EncodeBase64url(base::Bytes(32, 7)) + "\n";
  ASSERT_EQ(good.size(), 54u);
  auto read = [](std::string_view line) {
    base::MemoryReader source(base::AsBytes(line));
    cspcarrier::BufferedReader reader(source, 64);
    return readChallenge(&reader, kAlwaysValid);
  };
  EXPECT_EQ(ASSERT_VALUE(read(good)),
            (base::crypto::Digest32{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  std::string body = good.substr(10, 43);
  for (std::string bad : {
           "CHALLENGE " + base::EncodeBase64(base::Bytes(32, 7)) + "\n",  // padded, std alphabet
           "CHALLENGE " + std::string(42, '+') + "A\n",
           "CHALLENGE " + std::string(42, '/') + "A\n",
           "CHALLENGE " + body + "\r\n",
           "CHALLENGE " + body.substr(0, 42) + "\n",
           "CHALLENGE " + body + "A\n",
           "CHALLENGES" + body + "\n",
           "challenge " + body + "\n",
           "CHALLENGE " + base::EncodeBase64url(base::Bytes(32, 0)) + "\n",
           std::string(200, 'A'),
       })
    EXPECT_RESULT_ERROR(read(bad), ErrChannelUnavailable) << bad;
}

TEST_F(HandshakeTest, LineReaderChecksValidityBeforeEveryByte) {
  base::MemoryReader source(base::AsBytes("abcdef\n"));
  cspcarrier::BufferedReader reader(source, 64);
  int calls = 0;
  auto fading = [&] { return ++calls > 3 ? ErrChannelUnavailable : base::Error(); };
  EXPECT_RESULT_ERROR(readBoundedLine(&reader, 100, fading), ErrChannelUnavailable);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(reader.Buffered(), 4u);  // "def\n" never read
  EXPECT_EQ(base::AsString(ASSERT_VALUE(readBoundedLine(&reader, 4, kAlwaysValid))), "def\n");
}

TEST_F(HandshakeTest, PlainCompletionAndBytesRightAfterIt) {
  auto options = RelayOptions();
  options.afterCompletion = *base::FromHex("0000000378797a");
  Outcome out = Run(options, nullptr);
  ASSERT_TRUE(out.reader) << out.sessions.at(0).refusal;
  ASSERT_TRUE(out.sessions.at(0).registered);
  // What the relay read is exactly the prelude and the signature.
  auto prelude = ASSERT_VALUE(encodePrelude(material));
  const auto& received = out.sessions[0].received;
  ASSERT_EQ(received.size(), prelude.bytes.size() + 64);
  EXPECT_TRUE(std::equal(prelude.bytes.begin(), prelude.bytes.end(), received.begin()));

  auto stream = newStream(std::move(out.conn), std::move(*out.reader));
  std::uint8_t buf[16];
  base::IOResult r = stream->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "xyz");
}

TEST_F(HandshakeTest, LargestPreludeThroughTheRelay) {
  material.role = "controller";
  material.proof = base::Bytes(4096, 0xAA);
  material.ticket = base::Bytes(3072, 0xBB);
  auto options = RelayOptions();
  options.verifyTicket = false;
  Outcome out = Run(options, nullptr);
  ASSERT_TRUE(out.reader) << out.sessions.at(0).refusal;
  base::ByteView received = out.sessions[0].received;
  ASSERT_EQ(received.size(), 7248u + 64);
  EXPECT_EQ(base::ToHex(received.subspan(72, 4)), "00001000");
  EXPECT_EQ(base::ToHex(received.subspan(72 + 4 + 4096, 4)), "00000c00");
  EXPECT_EQ(out.sessions[0].role, "controller");
}

TEST_F(HandshakeTest, CompletionLinesWithoutProduct) {
  for (std::string bad : {"OK \n", "ok\n", "OK", "OK\r\n", "KO\n"}) {
    auto options = RelayOptions();
    options.fault = testkit::FakeRelayFault::kCompletion;
    options.faultBytes = base::ToBytes(bad);
    EXPECT_RESULT_ERROR(Run(options, nullptr).reader, ErrChannelUnavailable) << bad;
  }
}

TEST_F(HandshakeTest, BoundAcknowledgementWithProduct) {
  auto admission = CompanionAdmission();
  auto options = RelayOptions();
  ProductMode(options);
  Outcome out = Run(options, &admission);
  EXPECT_TRUE(out.reader) << out.sessions.at(0).refusal;

  // A plain "OK" is refused once a local product is admitted.
  EXPECT_RESULT_ERROR(Run(RelayOptions(), &admission).reader, ErrChannelUnavailable);
  // A line over the limit without LF.
  auto longLine = RelayOptions();
  longLine.fault = testkit::FakeRelayFault::kCompletion;
  longLine.faultBytes = base::Bytes(12417, 'A');
  EXPECT_RESULT_ERROR(Run(longLine, &admission).reader, ErrChannelUnavailable);
  // Signed for another registry key.
  auto otherKey = RelayOptions();
  ProductMode(otherKey);
  otherKey.boundSigningKey = base::ToBytes(trust.Key("registry-b").privateKey.view());
  EXPECT_RESULT_ERROR(Run(otherKey, &admission).reader, ErrChannelUnavailable);
}

TEST_F(HandshakeTest, RelayFaultsFail) {
  using F = testkit::FakeRelayFault;
  for (F fault : {F::kHangUpAfterPrelude, F::kHangUpAfterChallenge, F::kHangUpAfterSignature,
                  F::kResetAfterPrelude, F::kResetAfterSignature}) {
    auto options = RelayOptions();
    options.fault = fault;
    EXPECT_RESULT_ERROR(Run(options, nullptr).reader, ErrChannelUnavailable) << int(fault);
  }
  // Bad challenge lines from the relay itself.
  std::string body = base::EncodeBase64url(base::Bytes(32, 9));
  for (std::string bad : {"CHALLENGE " + body + "=\n", "CHALLENGE " + body + "\r\n",
                          "CHALLENGE " + body.substr(1) + "\n", "CHALLENGE " + body,
                          "CHALLENGE " + base::EncodeBase64url(base::Bytes(32, 0)) + "\n"}) {
    auto options = RelayOptions();
    options.fault = F::kChallenge;
    options.faultBytes = base::ToBytes(bad);
    EXPECT_RESULT_ERROR(Run(options, nullptr).reader, ErrChannelUnavailable) << bad;
  }
  auto drip = RelayOptions();
  drip.fault = F::kDripChallenge;
  EXPECT_TRUE(Run(drip, nullptr).reader);
}

TEST_F(HandshakeTest, SilentRelayEndsAtTheContextDeadline) {
  auto options = RelayOptions();
  options.fault = testkit::FakeRelayFault::kSilence;
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), 300ms, base::SystemContinuousClock());
  EXPECT_RESULT_ERROR(Run(options, nullptr, ctx).reader, ErrChannelUnavailable);
  cancel();
}

TEST_F(HandshakeTest, ContextDeadlineBoundsTheConnectionAndNoneRemains) {
  auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(RelayOptions()));
  auto conn = Dial(*relay);
  DeadlineRecorder recorder(*conn);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), 2s, base::SystemContinuousClock());
  base::ContinuousTime before = base::SystemContinuousClock().Now();
  auto prelude = ASSERT_VALUE(encodePrelude(material));
  auto reader = performRegistrationHandshakeWithProductAdmission(
      ctx, &recorder, Capability(), prelude.bytes, kAlwaysValid, material, prelude.digest, nullptr);
  ASSERT_TRUE(reader);
  ASSERT_EQ(recorder.set.size(), 2u);
  ASSERT_TRUE(recorder.set[0]);
  EXPECT_LE(*recorder.set[0] - before, 2s);
  EXPECT_GT(*recorder.set[0] - before, 1500ms);  // generous: not the 10 s budget
  EXPECT_FALSE(recorder.set[1]);
  cancel();
}

TEST_F(HandshakeTest, CapabilityOfAnotherIdentityFailsBeforeSigning) {
  material.requester =
      trust.Identity("other", "companion", "test.realm", 123456780, "Other", 1, kT0 - 3600000);
  Outcome out = Run(RelayOptions(), nullptr);
  EXPECT_RESULT_ERROR(out.reader, ErrChannelUnavailable);
  // The relay never saw a signature: only the prelude arrived.
  EXPECT_EQ(out.sessions.at(0).received.size(), ASSERT_VALUE(encodePrelude(material)).bytes.size());
}

TEST_F(HandshakeTest, FailingValidityCheckStopsTheHandshake) {
  std::atomic<int> calls{0};
  auto fading = [&] { return ++calls > 5 ? ErrChannelUnavailable : base::Error(); };
  EXPECT_RESULT_ERROR(Run(RelayOptions(), nullptr, base::Context::Background(), fading).reader,
                      ErrChannelUnavailable);
}

}  // namespace
}  // namespace csprelay
