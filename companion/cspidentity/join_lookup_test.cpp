#include "companion/cspidentity/join_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/cspidentity/join_lookup_verifier.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspidentity {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;
constexpr std::string_view kAudience = "registry.test";

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

class JoinLookupTest : public testing::Test {
 protected:
  JoinLookupTest()
      : companion(trust.Identity("companion", "companion", "test.realm", 123456789, "Workstation",
                                 3, kT0 - 3600000)),
        agent(trust.Identity("agent", "agent", "test.realm", 987654321, "Support Phone", 1,
                             kT0 - kDay)),
        intent(trust.JoinIntent(agent, companion, kT0)),
        bundle(trust.RegistryBundle(
            kAudience, 5,
            {trust.RegistryKey("registry-a", kAudience, kT0 - kDay, kT0 + 30 * kDay),
             trust.RegistryKey("registry-b", kAudience, kT0 - kDay, kT0 + 30 * kDay)})) {}

  base::Result<IntentJoinBindingLookup> Build(const cspwire::JoinIntentBody& body,
                                              nanoseconds lifetime = seconds(30),
                                              std::uint64_t now = kT0 + 1000) {
    return BuildIntentJoinBindingLookup(
        trust.Key("companion").privateKey.view(), trust.JoinIntentEnvelope("agent", body),
        kAudience, lifetime, companion, bundle.PreferredKeyID, At(now), random);
  }
  base::Bytes Request() { return ASSERT_VALUE(Build(intent)).Request; }
  std::unique_ptr<JoinLookupResponseVerifier> Verifier() {
    return ASSERT_VALUE(NewJoinLookupResponseVerifier(bundle, bundle.Revision, At(kT0)));
  }
  base::Bytes Answer(base::ByteView request,
                     const std::function<void(JoinBindingLookupResponse&)>& bend = {},
                     std::string_view key = "registry-a") {
    JoinBindingLookupResponse answer = trust.JoinLookupAnswer(request, 1, kT0 + 2000);
    if (bend) bend(answer);
    return trust.SignJoinLookupAnswer(key, answer);
  }

  testkit::TrustFactory trust;
  base::ScriptedRandom random;
  Binding companion, agent;
  cspwire::JoinIntentBody intent;
  RegistryTrustBundle bundle;
};

TEST_F(JoinLookupTest, AnswerIsAcceptedOnceThenConsumed) {
  auto built = Build(intent);
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->Subject.Equal(agent));
  auto decoded = DecodeJoinBindingLookupRequest(built->Request);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->Request.Purpose, kPurposeCompanionVerifiesAgentIntent);
  EXPECT_EQ(decoded->Request.ExpiresAtMS - decoded->Request.IssuedAtMS, 30000u);
  EXPECT_TRUE(decoded->Requester.Equal(companion));

  auto verifier = Verifier();
  base::Bytes answer = Answer(built->Request);
  EXPECT_FALSE(verifier->Verify(built->Request, answer, agent, At(kT0 + 2500)));
  EXPECT_ERROR(verifier->Verify(built->Request, answer, agent, At(kT0 + 2600)),
               ErrJoinLookupConsumed);
  // A second, differently timed answer to the same request is refused too.
  base::Bytes later = Answer(built->Request, [](auto& a) { a.IssuedAtMS += 1; });
  EXPECT_ERROR(verifier->Verify(built->Request, later, agent, At(kT0 + 2700)),
               ErrJoinLookupConsumed);
  // Up to and including its expiry millisecond the answer stays consumed.
  EXPECT_ERROR(verifier->Verify(built->Request, answer, agent, At(kT0 + 31000)),
               ErrJoinLookupConsumed);
  // Once the answer has expired it is refused as an answer, not as a replay.
  EXPECT_ERROR(verifier->Verify(built->Request, answer, agent, At(kT0 + 31001)),
               ErrJoinLookupResponse);
  // Another request is not affected.
  base::Bytes second = Request();
  EXPECT_FALSE(verifier->Verify(second, Answer(second), agent, At(kT0 + 2500)));
}

TEST_F(JoinLookupTest, EightThreadsAcceptExactlyOne) {
  base::Bytes request = Request();
  base::Bytes answer = Answer(request);
  auto verifier = Verifier();
  std::atomic<int> accepted = 0, consumed = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      base::Error err = verifier->Verify(request, answer, agent, At(kT0 + 2500));
      if (!err) ++accepted;
      if (base::Is(err, ErrJoinLookupConsumed)) ++consumed;
    });
  threads.clear();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(consumed, 7);
}

TEST_F(JoinLookupTest, ClockSkewOf120SecondsAtMost) {
  base::Bytes request = Request();
  base::Bytes answer = Answer(request);  // issued at kT0 + 2000
  EXPECT_ERROR(Verifier()->Verify(request, answer, agent, At(kT0 + 2000 - 121000)),
               ErrJoinLookupResponse);
  EXPECT_FALSE(Verifier()->Verify(request, answer, agent, At(kT0 + 2000 - 120000)));
}

TEST_F(JoinLookupTest, RefusedAnswers) {
  base::Bytes request = Request();
  using R = JoinBindingLookupResponse;
  const std::pair<const char*, std::function<void(R&)>> cases[] = {
      {"status 2", [](R& a) { a.Status = 2; }},
      {"7-byte generation", [](R& a) { a.SubjectGeneration = base::Bytes(7, 0); }},
      {"generation + 1", [](R& a) { a.SubjectGeneration.mutable_bytes().back() = 2; }},
      {"other nonce", [](R& a) { a.RequesterNonce.mutable_bytes()[0] ^= 1; }},
      {"other request hash", [](R& a) { a.RequestHash.mutable_bytes()[0] ^= 1; }},
      {"other subject hash", [](R& a) { a.SubjectHash.mutable_bytes()[0] ^= 1; }},
      {"other purpose", [](R& a) { a.Purpose = std::string(kPurposeAgentVerifiesCompanionOffer); }},
      {"other audience", [](R& a) { a.RegistryAudience = "registry.other"; }},
      {"issued before the request", [](R& a) { a.IssuedAtMS = kT0 + 999; }},
      {"expires after the request", [](R& a) { a.ExpiresAtMS = kT0 + 31001; }},
      {"expires before issue", [](R& a) { a.ExpiresAtMS = a.IssuedAtMS - 1; }},
      {"version 2", [](R& a) { a.Version = 2; }},
      {"names the second key", [&](R& a) { a.RegistryKeyID = bundle.Keys[1].KeyID; }},
  };
  for (const auto& [name, bend] : cases) {
    SCOPED_TRACE(name);
    EXPECT_ERROR(Verifier()->Verify(request, Answer(request, bend), agent, At(kT0 + 2500)),
                 ErrJoinLookupResponse);
  }
  // Signed by the bundle's second key, which the request does not name.
  EXPECT_ERROR(
      Verifier()->Verify(request, Answer(request, {}, "registry-b"), agent, At(kT0 + 2500)),
      ErrJoinLookupResponse);
  auto named = Answer(request, [&](R& a) { a.RegistryKeyID = bundle.Keys[1].KeyID; }, "registry-b");
  EXPECT_ERROR(Verifier()->Verify(request, named, agent, At(kT0 + 2500)), ErrJoinLookupResponse);
  // Another subject than the request's, and a refused answer leaves no trace.
  auto verifier = Verifier();
  base::Bytes answer = Answer(request);
  Binding other = agent;
  other.Generation = 2;
  EXPECT_ERROR(verifier->Verify(request, answer, other, At(kT0 + 2500)), ErrJoinLookupResponse);
  EXPECT_FALSE(verifier->Verify(request, answer, agent, At(kT0 + 2500)));
}

TEST_F(JoinLookupTest, VerifierNeedsAValidBundle) {
  EXPECT_RESULT_ERROR(NewJoinLookupResponseVerifier(bundle, 6, At(kT0)), ErrJoinLookupTrust);
  EXPECT_RESULT_ERROR(NewJoinLookupResponseVerifier(bundle, 5, base::WallTime()),
                      ErrJoinLookupTrust);
  // The bundle is checked again at each answer: past the preferred key's window
  // every answer is refused.
  auto late = trust.JoinIntent(agent, companion, kT0 + 30 * kDay - 20000);
  base::Bytes request = ASSERT_VALUE(Build(late, seconds(30), kT0 + 30 * kDay - 10000)).Request;
  JoinBindingLookupResponse a = trust.JoinLookupAnswer(request, 1, kT0 + 30 * kDay - 9000);
  EXPECT_ERROR(Verifier()->Verify(request, trust.SignJoinLookupAnswer("registry-a", a), agent,
                                  At(kT0 + 30 * kDay)),
               ErrJoinLookupResponse);
}

TEST_F(JoinLookupTest, BuildRefusals) {
  EXPECT_RESULT_ERROR(Build(intent, nanoseconds(0)), ErrJoinLookupSigning);
  EXPECT_RESULT_ERROR(Build(intent, seconds(30) + nanoseconds(1)), ErrJoinLookupSigning);
  EXPECT_TRUE(Build(intent, nanoseconds(1)));
  // The intent expires at kT0 + 300000: a lookup must not outlive it.
  EXPECT_TRUE(Build(intent, seconds(30), kT0 + 270000));
  EXPECT_RESULT_ERROR(Build(intent, seconds(30), kT0 + 270001), ErrJoinLookupSigning);
  EXPECT_RESULT_ERROR(BuildIntentJoinBindingLookup(trust.Key("companion").privateKey.view(),
                                                   trust.JoinIntentEnvelope("agent", intent),
                                                   kAudience, seconds(30), companion,
                                                   bundle.PreferredKeyID, base::WallTime(), random),
                      ErrJoinLookupSigning);

  cspwire::JoinIntentBody wrongRole = intent;
  wrongRole.Role = "target";
  EXPECT_RESULT_ERROR(Build(wrongRole), ErrJoinIntentLookup);
  cspwire::JoinIntentBody otherCompanion = intent;
  otherCompanion.CompanionPublicID = "123456780";
  EXPECT_RESULT_ERROR(Build(otherCompanion), ErrJoinIntentLookup);
  cspwire::JoinIntentBody otherRealm = intent;
  otherRealm.Realm = "other.realm";
  EXPECT_RESULT_ERROR(Build(otherRealm), ErrJoinIntentLookup);
  cspwire::JoinIntentBody badAgentID = intent;
  badAgentID.AgentPublicID = "012345678";
  EXPECT_RESULT_ERROR(Build(badAgentID), ErrJoinIntentLookup);

  // Signed by someone else than the companion the request names.
  auto byAgent = BuildIntentJoinBindingLookup(
      trust.Key("agent").privateKey.view(), trust.JoinIntentEnvelope("agent", intent), kAudience,
      seconds(30), companion, bundle.PreferredKeyID, At(kT0 + 1000), random);
  EXPECT_RESULT_ERROR(byAgent, ErrJoinLookupSigning);
  // The companion's public half behind another seed: refused, never signed.
  base::Bytes forged =
      base::Concat({trust.Key("agent").privateKey.view().first(32), trust.PublicKey("companion")});
  auto byForged = BuildIntentJoinBindingLookup(forged, trust.JoinIntentEnvelope("agent", intent),
                                               kAudience, seconds(30), companion,
                                               bundle.PreferredKeyID, At(kT0 + 1000), random);
  EXPECT_RESULT_ERROR(byForged, ErrJoinLookupSigning);
  auto badAudience = BuildIntentJoinBindingLookup(
      trust.Key("companion").privateKey.view(), trust.JoinIntentEnvelope("agent", intent),
      "registry test", seconds(30), companion, bundle.PreferredKeyID, At(kT0 + 1000), random);
  EXPECT_RESULT_ERROR(badAudience, ErrJoinLookupSigning);
}

TEST_F(JoinLookupTest, DecodeRefusals) {
  base::Bytes request = Request();
  auto decoded = ASSERT_VALUE(DecodeJoinBindingLookupRequest(request));
  auto resign = [&](const JoinBindingLookupRequest& r, std::string_view key) {
    return trust.SignBody(key, kJoinLookupRequestLabel, r);
  };
  JoinBindingLookupRequest r = decoded.Request;
  EXPECT_TRUE(DecodeJoinBindingLookupRequest(resign(r, "companion")));
  EXPECT_RESULT_ERROR(DecodeJoinBindingLookupRequest(resign(r, "agent")), ErrJoinLookupRequest);

  using Q = JoinBindingLookupRequest;
  const std::pair<const char*, std::function<void(Q&)>> cases[] = {
      {"lifetime 30001 ms", [](Q& q) { q.ExpiresAtMS = q.IssuedAtMS + 30001; }},
      {"expires before issue", [](Q& q) { q.ExpiresAtMS = q.IssuedAtMS - 1; }},
      {"offer purpose with a companion requester",
       [](Q& q) { q.Purpose = std::string(kPurposeAgentVerifiesCompanionOffer); }},
      {"unknown purpose", [](Q& q) { q.Purpose = "lookup"; }},
      {"other realm", [](Q& q) { q.Realm = Realm("other.realm"); }},
      {"short nonce", [](Q& q) { q.Nonce = base::Bytes(31, 1); }},
      {"profile", [](Q& q) { q.Profile = "link_join_binding_lookup_v2"; }},
      {"subject not a binding", [](Q& q) { q.SubjectBinding = base::Bytes{0xA0}; }},
  };
  for (const auto& [name, bend] : cases) {
    SCOPED_TRACE(name);
    Q q = r;
    bend(q);
    EXPECT_RESULT_ERROR(DecodeJoinBindingLookupRequest(resign(q, "companion")),
                        ErrJoinLookupRequest);
  }
  // The offer purpose with the roles swapped is a valid request of the agent.
  Q offer = r;
  offer.Purpose = std::string(kPurposeAgentVerifiesCompanionOffer);
  std::swap(offer.RequesterBinding, offer.SubjectBinding);
  EXPECT_TRUE(DecodeJoinBindingLookupRequest(resign(offer, "agent")));

  base::Bytes trailing = request;
  trailing.push_back(0);
  EXPECT_RESULT_ERROR(DecodeJoinBindingLookupRequest(trailing), ErrJoinLookupRequest);
  EXPECT_RESULT_ERROR(DecodeJoinBindingLookupRequest({}), ErrJoinLookupRequest);
  EXPECT_RESULT_ERROR(DecodeJoinBindingLookupRequest(base::Bytes(4097, 0)), ErrJoinLookupRequest);
}

TEST(JoinLookupReceiptWindow, ThirtySecondsInclusive) {
  EXPECT_FALSE(ValidateJoinLookupReceiptWindow(At(kT0), At(kT0)));
  EXPECT_FALSE(ValidateJoinLookupReceiptWindow(At(kT0), At(kT0 + 30000)));
  EXPECT_ERROR(ValidateJoinLookupReceiptWindow(At(kT0), At(kT0 + 30001)),
               ErrJoinLookupReceiptDeadline);
  EXPECT_ERROR(ValidateJoinLookupReceiptWindow(At(kT0), At(kT0 - 1)), ErrJoinLookupReceiptDeadline);
  EXPECT_ERROR(ValidateJoinLookupReceiptWindow(base::WallTime(), At(kT0)),
               ErrJoinLookupReceiptTime);
  EXPECT_ERROR(ValidateJoinLookupReceiptWindow(At(kT0), base::WallTime()),
               ErrJoinLookupReceiptTime);
  // A time before the epoch is no time either.
  const auto beforeEpoch = base::WallTime::FromUnixMillis(-5000);
  EXPECT_ERROR(ValidateJoinLookupReceiptWindow(beforeEpoch, beforeEpoch), ErrJoinLookupReceiptTime);
  EXPECT_ERROR(ValidateJoinLookupReceiptWindow(beforeEpoch, At(0)), ErrJoinLookupReceiptTime);
}

TEST(WithinLookupClock, BothEndsInclusive) {
  EXPECT_TRUE(withinLookupClock(At(kT0), kT0 + 120000));
  EXPECT_TRUE(withinLookupClock(At(kT0), kT0 - 120000));
  EXPECT_FALSE(withinLookupClock(At(kT0), kT0 + 120001));
  EXPECT_FALSE(withinLookupClock(At(kT0), kT0 - 120001));
  EXPECT_FALSE(withinLookupClock(base::WallTime(), 0));
  EXPECT_FALSE(withinLookupClock(At(kT0), ~std::uint64_t(0)));
}

}  // namespace
}  // namespace cspidentity
