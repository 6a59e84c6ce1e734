// The post-join prelude and registration handshake: byte layouts against an
// independent script, and the exchange with the fake relay's post-join mode.
#include "companion/csprelay/post_join_handshake.h"

#include <gtest/gtest.h>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/post_join_testing.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"

namespace csprelay {
namespace {

const ValidityCheck kAlwaysValid = [] { return base::Error(); };

void FillByHand(PostJoinRegistrationMaterial& m) {
  m.requesterRole = "endpoint";
  m.routeRole = "primary_login";
  m.route.fill(0x42);
  m.capability.fill(0x43);
  m.proof = base::ToBytes("post-join proof");
  m.ticket = base::ToBytes("post-join ticket");
}

// The layouts against testdata/post_join_vectors.py.
TEST(PostJoinPrelude, KnownAnswers) {
  auto v = testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/csprelay/testdata/post_join_vectors.txt");
  PostJoinRegistrationMaterial m;
  FillByHand(m);
  auto p = ASSERT_VALUE(encodePostJoinPrelude(m));
  EXPECT_EQ(base::ToHex(p.bytes), v["prelude"]);
  EXPECT_NE(v["prelude"].find(v["registration"]), std::string::npos);
  EXPECT_EQ(base::ToHex(p.digest), v["prelude_digest"]);
  base::Bytes challenge(32);
  for (int i = 0; i < 32; ++i) challenge[i] = std::uint8_t(i);
  base::Bytes input = postJoinPossessionInput(p.digest, challenge);
  EXPECT_EQ(input.size(), 105u);
  EXPECT_EQ(base::ToHex(input), v["possession_input"]);
  EXPECT_EQ(
      base::ToHex(relayCompletionIdentity(kPostJoinCompletionLabel, m.ticket, p.digest, challenge)),
      v["completion_identity"]);
}

TEST(PostJoinPrelude, MaterialRules) {
  auto refused = [](const std::function<void(PostJoinRegistrationMaterial&)>& bend) {
    PostJoinRegistrationMaterial m;
    FillByHand(m);
    bend(m);
    auto p = encodePostJoinPrelude(m);
    if (!p) {
      EXPECT_ERROR(p.error(), ErrChannelUnavailable);
    }
    return !p;
  };
  EXPECT_TRUE(refused([](auto& m) { m.requesterRole = "controller"; }));
  EXPECT_TRUE(refused([](auto& m) { m.routeRole = "login"; }));
  EXPECT_TRUE(refused([](auto& m) { m.route.fill(0); }));
  EXPECT_TRUE(refused([](auto& m) { m.capability.fill(0); }));
  EXPECT_TRUE(refused([](auto& m) { m.release[31] = 1; }));
  EXPECT_TRUE(refused([](auto& m) { m.proof.clear(); }));
  EXPECT_TRUE(refused([](auto& m) { m.proof.assign(11457, 1); }));
  EXPECT_TRUE(refused([](auto& m) { m.ticket.clear(); }));
  EXPECT_TRUE(refused([](auto& m) { m.ticket.assign(4289, 1); }));
  EXPECT_FALSE(refused([](auto& m) {
    m.routeRole = "status2_normal_retry";
    m.proof.assign(11456, 1);
    m.ticket.assign(4288, 2);
  }));
}

class PostJoinHandshakeTest : public PostJoinFixture {
 protected:
  struct Outcome {
    base::Result<PostJoinHandshake> handshake;
    testkit::FakeRelaySession session;
  };
  // One registration of the primary route at a relay started with `options`.
  Outcome Exchange(testkit::FakeRelayOptions options,
                   const cspproductadmission::Admission* admission = nullptr) {
    auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(options)));
    PlainScene(relay->Port());
    FakeAuthorizer a;
    Authorize(a);
    auto m = ASSERT_VALUE(authorizePostJoinMaterial(
        scene.Trust, prepared, a.proof, a.ticket, a.body, scene.Issuer.Companion,
        base::WallTime::FromUnixMillis(std::int64_t(nowMS))));
    auto prelude = ASSERT_VALUE(encodePostJoinPrelude(m));
    auto conn = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), relay->Addr()));
    auto handshake = performPostJoinEndpointHandshakeWithProductAdmission(
        base::Context::Background(), conn.get(), CompanionCapability(), prelude.bytes, kAlwaysValid,
        m, prelude.digest, admission);
    if (!handshake) conn->Close();  // the caller's part on failure
    auto sessions = relay->WaitSessions(1, std::chrono::seconds(5));
    return {std::move(handshake), sessions.empty() ? testkit::FakeRelaySession() : sessions[0]};
  }
};

TEST_F(PostJoinHandshakeTest, WaitingAndObservation) {
  auto out = Exchange(PostJoinOptions());
  ASSERT_TRUE(out.handshake) << out.handshake.error();
  EXPECT_TRUE(out.session.registered) << out.session.refusal;
  EXPECT_EQ(out.session.role, "endpoint");
  EXPECT_EQ(out.handshake->observation, out.session.observation);
  EXPECT_FALSE(base::crypto::IsAllZero(out.handshake->completion));
  EXPECT_TRUE(out.handshake->reader);
}

TEST_F(PostJoinHandshakeTest, OnlyTheExactWaitingLinePasses) {
  for (const char* line :
       {"WAITING \n", "WAITING x\n", "OK\n", "WAITING", "WAITING\r\n", "waiting\n"}) {
    SCOPED_TRACE(line);
    auto o = PostJoinOptions();
    o.fault = testkit::FakeRelayFault::kCompletion;
    o.faultBytes = base::ToBytes(line);
    auto out = Exchange(o);
    ASSERT_FALSE(out.handshake);
    EXPECT_ERROR(out.handshake.error(), ErrChannelUnavailable);
  }
}

TEST_F(PostJoinHandshakeTest, ObservationLengths) {
  struct Case {
    std::size_t length;
    bool accepted;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{1024, true}, Case{1025, false}}) {
    SCOPED_TRACE(c.length);
    auto o = PostJoinOptions();
    base::Bytes frame{std::uint8_t(c.length >> 24), std::uint8_t(c.length >> 16),
                      std::uint8_t(c.length >> 8), std::uint8_t(c.length)};
    frame.resize(4 + c.length, 0xA5);
    o.postJoinObservationFrame = frame;
    auto out = Exchange(o);
    EXPECT_EQ(out.handshake.has_value(), c.accepted);
    if (out.handshake) {
      EXPECT_EQ(out.handshake->observation, base::Bytes(c.length, 0xA5));
    }
  }
}

TEST_F(PostJoinHandshakeTest, BoundWaitingLine) {
  auto admission = CompanionAdmission();
  auto o = PostJoinOptions();
  ProductMode(o);
  auto out = Exchange(o, &admission);
  ASSERT_TRUE(out.handshake) << out.handshake.error();
  EXPECT_EQ(out.handshake->observation, out.session.observation);

  // Signed by another key than the bundle's preferred registry key.
  o.boundSigningKey = base::ToBytes(trust.Key("registry-b").privateKey.view());
  EXPECT_FALSE(Exchange(o, &admission).handshake);
  // A bound line where plain replies are expected is too long.
  ProductMode(o);
  EXPECT_FALSE(Exchange(o, nullptr).handshake);
  // And the bare line where a bound one is expected.
  EXPECT_FALSE(Exchange(PostJoinOptions(), &admission).handshake);
  // A line beyond 12424 bytes is refused before it is checked.
  auto longLine = PostJoinOptions();
  longLine.fault = testkit::FakeRelayFault::kCompletion;
  longLine.faultBytes = base::ToBytes("WAITING " + std::string(12416, 'A') + "\n");
  ASSERT_EQ(longLine.faultBytes.size(), kMaxBoundWaitingLine + 1);
  EXPECT_FALSE(Exchange(longLine, &admission).handshake);
}

TEST(PostJoinWaitingLine, BoundFormIsCheckedAsItsOKForm) {
  // Too short or without the word: refused before the admission is asked.
  testkit::TrustFactory trust;
  auto admission = CompanionAdmissionOf(trust);
  base::crypto::Digest32 completion{};
  completion.fill(9);
  for (const char* line : {"WAITING\n", "WAITING \n", "OK abc def\n", "WAITINGabc def\n"})
    EXPECT_TRUE(
        verifyWaitingAcknowledgement(line, admission, completion, trust.PublicKey("registry-a")))
        << line;
}

TEST(ReadFullChecked, RefusesEndsAndFailedChecks) {
  base::MemoryReader source(base::AsBytes("abc"));
  std::uint8_t buf[4];
  EXPECT_TRUE(readFullChecked(&source, buf, kAlwaysValid));  // ends after 3
  base::MemoryReader again(base::AsBytes("abcd"));
  EXPECT_FALSE(readFullChecked(&again, buf, kAlwaysValid));
  base::MemoryReader checked(base::AsBytes("abcd"));
  EXPECT_TRUE(readFullChecked(&checked, buf, [] { return ErrChannelUnavailable; }));
}

}  // namespace
}  // namespace csprelay
