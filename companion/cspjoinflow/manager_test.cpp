// The join session manager: a full join over a real socket pair with the
// controller-side test agent, then the refusals of each step.
#include "companion/cspjoinflow/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/testing/scripted_random.h"
#include "companion/cspjoin/confirm.h"
#include "companion/cspjoinflow/policy.h"
#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"
#include "testkit/join_agent.h"
#include "testkit/join_fixture.h"
#include "testkit/socketpair.h"

namespace cspjoinflow {
namespace {

using base::Bytes;
using base::Error;

constexpr std::int64_t kMs = 1000000;

template <typename T>
Error ErrOf(const base::Result<T>& r) {
  return r ? Error() : r.error();
}

class ManagerTest : public ::testing::Test {
 public:
  ManagerTest() {
    const std::int64_t issued = static_cast<std::int64_t>(fx.intent.IssuedAtMS);
    now = Time::FromUnixNanos(issued * kMs);
    companion = fx.CompanionBinding();
    agent = fx.AgentBinding();
  }

  Config MakeConfig() {
    Config c;
    c.Companion = companion;
    c.CompanionPrivate = fx.companionKey.privateKey.Clone();
    c.BootGeneration = Bytes(16, 7);
    c.MaximumPending = 4;
    c.AcceptNew = true;
    return c;
  }

  std::unique_ptr<Manager> NewManager(std::function<void(Config&)> edit = nullptr) {
    Config c = MakeConfig();
    if (edit) edit(c);
    return ASSERT_VALUE(Manager::New(std::move(c)));
  }

  // An agent for the fixture's intent with a fresh intent ID per call.
  std::unique_ptr<testkit::JoinAgent> NewAgent(
      std::function<void(cspwire::JoinIntentBody&)> edit = nullptr) {
    cspwire::JoinIntentBody intent = fx.intent;
    intent.IntentID = base::SystemRandom().Draw(32);
    if (edit) edit(intent);
    return std::make_unique<testkit::JoinAgent>(fx.agentKey.privateKey.view(), intent);
  }

  // In process: intent and offer. Returns the offer ID.
  std::array<std::uint8_t, 32> Accept(Manager& m, testkit::JoinAgent& a) {
    auto accepted = m.AcceptIntent(ASSERT_VALUE(a.Intent()), agent, grant, now);
    EXPECT_TRUE(accepted.has_value()) << accepted.error();
    if (!accepted) return {};
    EXPECT_FALSE(a.AcceptOffer(accepted->Offer));
    return accepted->Summary.OfferID;
  }
  void Noise(Manager& m, testkit::JoinAgent& a, base::ByteView id) {
    auto r = m.ConsumeNoiseMessage1(id, ASSERT_VALUE(a.NoiseMessage1()), now);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_FALSE(a.ReadNoiseMessage2(r->Message2));
  }
  void ToReadyAck(Manager& m, testkit::JoinAgent& a, base::ByteView id) {
    Noise(m, a, id);
    ToReadyAckAfterNoise(m, a, id);
  }
  void ToReadyAckAfterNoise(Manager& m, testkit::JoinAgent& a, base::ByteView id) {
    auto bind = m.VerifyAgentBind(id, ASSERT_VALUE(a.AgentBind()), now);
    ASSERT_TRUE(bind.has_value()) << bind.error();
    ASSERT_FALSE(a.ReadCompanionBind(*bind));
    auto ready = m.VerifyAgentFinished(id, ASSERT_VALUE(a.AgentFinished()), now);
    ASSERT_TRUE(ready.has_value()) << ready.error();
    ASSERT_FALSE(a.ReadCompanionReady(*ready));
    auto ack = m.VerifyAgentReadyAck(id, ASSERT_VALUE(a.AgentReadyAck()), now);
    ASSERT_TRUE(ack.has_value()) << ack.error();
    EXPECT_EQ(ack->SAS, a.SAS());
  }
  State StateOf(Manager& m, base::ByteView id) { return m.State(id).first; }

  testkit::JoinFixture fx;
  Time now;
  cspidentity::Binding companion, agent;
  Bytes grant = Bytes(32, 0x33);
};

// The join runtime's side of one connection, as far as the ready ack.
struct RuntimeResult {
  Error err;
  std::array<std::uint8_t, 32> offerID{};
  std::string sas;
  std::vector<cspwire::Kind> kinds;  // frame kinds in the order they crossed
};

RuntimeResult ServeJoin(Manager& m, base::Reader& in, base::Writer& out,
                        const cspidentity::Binding& agent, base::ByteView grant, Time now) {
  RuntimeResult r;
  auto read = [&](cspwire::Kind kind) {
    auto f = cspwire::ReadExpectedFrame(&in, kind);
    if (f) r.kinds.push_back(kind);
    return f;
  };
  auto write = [&](cspwire::Kind kind, base::ByteView payload) {
    r.kinds.push_back(kind);
    return cspwire::WriteFrame(&out, kind, payload);
  };
  auto intent = read(cspwire::KindJoinIntent);
  if (!intent) return r.err = intent.error(), r;
  auto accepted = m.AcceptIntent(intent->Payload, agent, grant, now);
  if (!accepted) return r.err = accepted.error(), r;
  r.offerID = accepted->Summary.OfferID;
  if ((r.err = write(cspwire::KindJoinOffer, accepted->Offer))) return r;
  auto m1 = read(cspwire::KindJoinNoise1);
  if (!m1) return r.err = m1.error(), r;
  auto noise = m.ConsumeNoiseMessage1(r.offerID, m1->Payload, now);
  if (!noise) return r.err = noise.error(), r;
  if ((r.err = write(cspwire::KindJoinNoise2, noise->Message2))) return r;
  using Step = base::Result<Bytes> (Manager::*)(base::ByteView, base::ByteView, Time);
  for (Step step : {static_cast<Step>(&Manager::VerifyAgentBind),
                    static_cast<Step>(&Manager::VerifyAgentFinished)}) {
    auto f = read(cspwire::KindJoinTransport);
    if (!f) return r.err = f.error(), r;
    auto answer = (m.*step)(r.offerID, f->Payload, now);
    if (!answer) return r.err = answer.error(), r;
    if ((r.err = write(cspwire::KindJoinTransport, *answer))) return r;
  }
  auto f = read(cspwire::KindJoinTransport);
  if (!f) return r.err = f.error(), r;
  auto ack = m.VerifyAgentReadyAck(r.offerID, f->Payload, now);
  if (!ack) return r.err = ack.error(), r;
  r.sas = ack->SAS;
  return r;
}

TEST_F(ManagerTest, FullJoinOverSocketPairHandsOverWorkingTransport) {
  auto m = NewManager();
  auto a = NewAgent();
  auto [agentEnd, companionEnd] = testkit::SocketPair();
  RuntimeResult served;
  std::thread runtime(
      [&] { served = ServeJoin(*m, *companionEnd, *companionEnd, agent, grant, now); });
  Error agentErr = a->RunToReadyAck(*agentEnd, *agentEnd);
  runtime.join();
  ASSERT_FALSE(agentErr) << agentErr;
  ASSERT_FALSE(served.err) << served.err;

  using namespace cspwire;
  std::vector<Kind> expected{KindJoinIntent,    KindJoinOffer,     KindJoinNoise1,
                             KindJoinNoise2,    KindJoinTransport, KindJoinTransport,
                             KindJoinTransport, KindJoinTransport, KindJoinTransport};
  EXPECT_EQ(served.kinds, expected);

  // Both sides show the same 8-character code.
  EXPECT_EQ(served.sas, a->SAS());
  ASSERT_EQ(served.sas.size(), 8u);
  EXPECT_EQ(served.sas.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(StateOf(*m, served.offerID), kStateAwaitingSASAndLocalY);

  ASSERT_FALSE(m->ConfirmSASAndLocalY(served.offerID, served.sas, "numeric_comparison", now));
  EXPECT_EQ(StateOf(*m, served.offerID), kStateConsentConfirmed);
  auto ctx = m->TakeEnrollmentContext(served.offerID, now);
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(StateOf(*m, served.offerID), kStateOpaqueEnrolling);
  EXPECT_EQ(ctx->T0, a->T0());
  EXPECT_EQ(ctx->TranscriptHash, a->TranscriptHash());
  EXPECT_EQ(base::ToHex(ctx->AgentConfirmation.view()),
            base::ToHex(a->Keys().AgentConfirmation.view()));
  EXPECT_EQ(ctx->Offer.OfferID, served.offerID);
  EXPECT_EQ(ctx->Offer.Mode, "ENROLL");

  // The handed-over transport still seals and opens, over the same sockets.
  auto sealed = ASSERT_VALUE(ctx->Transport->Encrypt(base::AsBytes("enrollment message"), ctx->T0));
  ASSERT_FALSE(WriteFrame(companionEnd.get(), KindJoinTransport, sealed));
  auto frame = ASSERT_VALUE(ReadExpectedFrame(agentEnd.get(), KindJoinTransport));
  EXPECT_EQ(base::AsString(ASSERT_VALUE(a->Open(frame.Payload)).view()), "enrollment message");
  auto reply = ASSERT_VALUE(a->Seal(base::AsBytes("agent reply")));
  EXPECT_EQ(base::AsString(ASSERT_VALUE(ctx->Transport->Decrypt(reply, ctx->T0)).view()),
            "agent reply");
  ctx->Transport->Close();
}

TEST_F(ManagerTest, SummaryDescribesIntentAndOffer) {
  Bytes script(32, 0xd1);  // the offer ID, then the companion nonce
  script.insert(script.end(), 32, 0xd2);
  base::ScriptedRandom random(script);
  auto m = NewManager([&](Config& c) { c.Random = &random; });
  auto a = NewAgent();
  auto accepted = ASSERT_VALUE(m->AcceptIntent(ASSERT_VALUE(a->Intent()), agent, grant, now));
  const OfferSummary& s = accepted.Summary;
  EXPECT_EQ(base::ToHex(s.OfferID), base::ToHex(Bytes(32, 0xd1)));
  EXPECT_EQ(s.AgentPublicID, cspidentity::PublicID(987654321));
  EXPECT_EQ(s.CompanionPublicID, cspidentity::PublicID(123456789));
  EXPECT_EQ(s.CompanionDisplayName, "Workstation");
  EXPECT_EQ(base::ToHex(s.EffectiveGrantDigest), base::ToHex(grant));
  EXPECT_EQ(s.ExpiresAt,
            Time::FromUnixNanos(static_cast<std::int64_t>(fx.intent.ExpiresAtMS) * kMs));
  EXPECT_FALSE(s.HasPresentation);
  EXPECT_FALSE(s.HasCustomerRuntimePolicy);
  ASSERT_FALSE(a->AcceptOffer(accepted.Offer));
  EXPECT_EQ(a->Offer().AcceptedAtMS, fx.intent.IssuedAtMS);
  EXPECT_EQ(base::ToHex(a->Offer().BootGeneration), base::ToHex(Bytes(16, 7)));
  EXPECT_EQ(base::ToHex(a->Offer().CompanionNonce), base::ToHex(Bytes(32, 0xd2)));
}

// Joins on many tasks at once, with Close arriving in the middle: every call
// either completes or fails with a manager or step error, and nothing is left.
TEST_F(ManagerTest, ConcurrentJoinsAndClose) {
  auto m = NewManager([](Config& c) { c.MaximumPending = 64; });
  std::vector<std::unique_ptr<testkit::JoinAgent>> agents;
  for (int i = 0; i < 16; ++i) agents.push_back(NewAgent());
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // A thread of its own: ASSERT_TRUE ends only this lambda.
      testkit::JoinAgent& a = *agents[i];
      auto intent = a.Intent();
      ASSERT_TRUE(intent) << intent.error();
      auto accepted = m->AcceptIntent(*intent, agent, grant, now);
      if (!accepted || a.AcceptOffer(accepted->Offer)) return;
      auto id = accepted->Summary.OfferID;
      auto message1 = a.NoiseMessage1();
      ASSERT_TRUE(message1) << message1.error();
      auto noise = m->ConsumeNoiseMessage1(id, *message1, now);
      if (!noise || a.ReadNoiseMessage2(noise->Message2)) return;
      auto agentBind = a.AgentBind();
      ASSERT_TRUE(agentBind) << agentBind.error();
      auto bind = m->VerifyAgentBind(id, *agentBind, now);
      if (!bind || a.ReadCompanionBind(*bind)) return;
      auto finished = a.AgentFinished();
      ASSERT_TRUE(finished) << finished.error();
      auto ready = m->VerifyAgentFinished(id, *finished, now);
      if (!ready || a.ReadCompanionReady(*ready)) return;
      auto readyAck = a.AgentReadyAck();
      ASSERT_TRUE(readyAck) << readyAck.error();
      if (!m->VerifyAgentReadyAck(id, *readyAck, now)) return;
      if (m->ConfirmSASAndLocalY(id, a.SAS(), "numeric", now)) return;
      if (auto ctx = m->TakeEnrollmentContext(id, now)) {
        ctx->Transport->Close();
        ++completed;
      }
    });
    if (i == 11) m->Close();
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(completed.load(), 12);
  auto again = NewAgent();
  EXPECT_EQ(
      testkit::ErrorOf(m->AcceptIntent(ASSERT_VALUE(again->Intent()), agent, grant, now)).Message(),
      "join manager closed");
}

TEST_F(ManagerTest, ConfigurationRules) {
  std::vector<std::pair<const char*, std::function<void(Config&)>>> cases{
      {"kind", [](Config& c) { c.Companion.Kind = "agent"; }},
      {"binding", [](Config& c) { c.Companion.Generation = 0; }},
      {"key length", [](Config& c) { c.CompanionPrivate = base::SecretBytes(32); }},
      {"public half", [this](Config& c) { c.CompanionPrivate = fx.otherKey.privateKey.Clone(); }},
      // The right public half after another seed: refused here, not at the
      // first offer signature.
      {"seed of another key",
       [this](Config& c) {
         c.CompanionPrivate =
             base::SecretBytes(base::Concat({fx.otherKey.privateKey.view().first(32),
                                             fx.companionKey.privateKey.view().subspan(32)}));
       }},
      {"boot generation zero", [](Config& c) { c.BootGeneration = Bytes(16, 0); }},
      {"boot generation length", [](Config& c) { c.BootGeneration = Bytes(15, 1); }},
      {"pending 0", [](Config& c) { c.MaximumPending = 0; }},
      {"pending 65", [](Config& c) { c.MaximumPending = 65; }},
      {"registration time", [](Config& c) { c.Companion.RegisteredAtMS = 0; }},
  };
  for (auto& [name, edit] : cases) {
    Config c = MakeConfig();
    edit(c);
    auto m = Manager::New(std::move(c));
    ASSERT_FALSE(m.has_value()) << name;
    EXPECT_EQ(m.error().Message(), "join manager configuration rejected") << name;
  }
  EXPECT_TRUE(NewManager([](Config& c) { c.MaximumPending = 64; }));
}

// One table of refusals; each case reports the error it got (no error when
// the step is served) and is compared with the text the step must give.
TEST_F(ManagerTest, Refusals) {
  struct Case {
    const char* name;
    std::function<Error(ManagerTest&)> run;
    const char* want;  // nullptr: served
  };
  auto acceptAt = [](ManagerTest& t, std::int64_t issuedOffsetMs) {
    auto m = t.NewManager();
    auto a = t.NewAgent([&](cspwire::JoinIntentBody& i) {
      i.IssuedAtMS =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(i.IssuedAtMS) + issuedOffsetMs);
      i.ExpiresAtMS = i.IssuedAtMS + 300000;
    });
    return ErrOf(m->AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, t.grant, t.now));
  };
  std::vector<Case> cases{
      {"issued 120 s ago", [&](ManagerTest& t) { return acceptAt(t, -120000); }, nullptr},
      {"issued 120 s ahead", [&](ManagerTest& t) { return acceptAt(t, 120000); }, nullptr},
      {"issued 121 s ago", [&](ManagerTest& t) { return acceptAt(t, -121000); },
       "join intent unavailable"},
      {"issued 121 s ahead", [&](ManagerTest& t) { return acceptAt(t, 121000); },
       "join intent unavailable"},
      {"another companion",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent([](auto& i) { i.CompanionPublicID = "123456788"; });
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, t.grant, t.now));
       },
       "join intent unavailable"},
      {"another realm",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent([](auto& i) { i.Realm = "other.realm"; });
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, t.grant, t.now));
       },
       "join intent unavailable"},
      {"caller's binding differs",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent();
         cspidentity::Binding other = t.agent;
         other.DisplayName = "Other Phone";
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(a->Intent()), other, t.grant, t.now));
       },
       "join intent unavailable"},
      {"product release refused",
       [](ManagerTest& t) {
         auto m = t.NewManager([](Config& c) {
           c.ValidateProductRelease = [](base::ByteView) { return Error::New("old"); };
         });
         auto a = t.NewAgent();
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, t.grant, t.now));
       },
       "join product release rejected"},
      {"customer runtime policy required",
       [](ManagerTest& t) {
         auto m = t.NewManager([](Config& c) { c.RequireCustomerRuntimePolicy = true; });
         auto a = t.NewAgent();
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, t.grant, t.now));
       },
       "join customer runtime policy required"},
      {"grant digest all zero",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent();
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, Bytes(32, 0), t.now));
       },
       "join intent unavailable"},
      // A digest of another length is the offer encoding's to refuse.
      {"grant digest of 31 bytes",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent();
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, Bytes(31, 0x33), t.now));
       },
       "invalid link_join_v1 offer body"},
      {"repeated intent gets byte-identical offer",
       [](ManagerTest& t) -> Error {
         auto m = t.NewManager();
         auto a = t.NewAgent();
         Bytes intent = ASSERT_VALUE(a->Intent());
         auto first = ASSERT_VALUE(m->AcceptIntent(intent, t.agent, t.grant, t.now));
         auto second = m->AcceptIntent(intent, t.agent, t.grant, t.now.AddNanos(5 * kMs));
         if (!second) return second.error();
         EXPECT_EQ(first.Offer, second->Offer);
         EXPECT_EQ(first.Summary.OfferID, second->Summary.OfferID);
         return Error();
       },
       nullptr},
      {"other bytes under the same intent ID",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent();
         ASSERT_VALUE(m->AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, t.grant, t.now));
         a->intent().AgentNonce = base::SystemRandom().Draw(32);
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, t.grant, t.now));
       },
       "join intent unavailable"},
      {"repeat after Noise message 1",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent();
         auto id = t.Accept(*m, *a);
         t.Noise(*m, *a, id);
         Bytes intent = ASSERT_VALUE(a->Intent());
         return ErrOf(m->AcceptIntent(intent, t.agent, t.grant, t.now));
       },
       "join intent unavailable"},
      {"pending limit holds a second join",
       [](ManagerTest& t) {
         auto m = t.NewManager([](Config& c) { c.MaximumPending = 1; });
         auto first = t.NewAgent();
         auto id = t.Accept(*m, *first);
         auto second = t.NewAgent();
         Bytes intent = ASSERT_VALUE(second->Intent());
         auto held = m->AcceptIntent(intent, t.agent, t.grant, t.now);
         EXPECT_FALSE(held.has_value());
         EXPECT_FALSE(m->AbortOffer(id));
         return ErrOf(m->AcceptIntent(intent, t.agent, t.grant, t.now));
       },
       nullptr},
      {"pending limit frees once the first expired",
       [](ManagerTest& t) {
         auto m = t.NewManager([](Config& c) { c.MaximumPending = 1; });
         auto first = t.NewAgent([](auto& i) { i.ExpiresAtMS = i.IssuedAtMS + 1000; });
         t.Accept(*m, *first);
         auto second = t.NewAgent();
         Time later = t.now.AddNanos(1000 * kMs + 1);
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(second->Intent()), t.agent, t.grant, later));
       },
       nullptr},
      {"abort of an all-zero offer ID",
       [](ManagerTest& t) { return t.NewManager()->AbortOffer(Bytes(32, 0)); },
       "join offer unavailable"},
      {"pending limit while the first is live",
       [](ManagerTest& t) {
         auto m = t.NewManager([](Config& c) { c.MaximumPending = 1; });
         auto first = t.NewAgent();
         t.Accept(*m, *first);
         auto second = t.NewAgent();
         return ErrOf(m->AcceptIntent(ASSERT_VALUE(second->Intent()), t.agent, t.grant, t.now));
       },
       "join intent unavailable"},
      {"a step at the expiry instant",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent();
         auto id = t.Accept(*m, *a);
         Time expiry = Time::FromUnixNanos(static_cast<std::int64_t>(a->Offer().ExpiresAtMS) * kMs);
         return ErrOf(m->ConsumeNoiseMessage1(id, ASSERT_VALUE(a->NoiseMessage1()), expiry));
       },
       nullptr},
      {"a step 1 ns after the expiry",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent();
         auto id = t.Accept(*m, *a);
         Time expiry = Time::FromUnixNanos(static_cast<std::int64_t>(a->Offer().ExpiresAtMS) * kMs);
         Error err = testkit::ErrorOf(
             m->ConsumeNoiseMessage1(id, ASSERT_VALUE(a->NoiseMessage1()), expiry.AddNanos(1)));
         EXPECT_EQ(t.StateOf(*m, id), kStateExpired);
         return err;
       },
       "join offer unavailable"},
      {"repeat of an expired session's intent",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent([](auto& i) { i.ExpiresAtMS = i.IssuedAtMS + 1000; });
         Bytes intent = ASSERT_VALUE(a->Intent());
         auto id = t.Accept(*m, *a);
         Time later = t.now.AddNanos(1000 * kMs + 1);
         EXPECT_FALSE(m->ConsumeNoiseMessage1(id, Bytes(32), later).has_value());
         // The intent itself is still current at this instant's millisecond.
         return ErrOf(m->AcceptIntent(intent, t.agent, t.grant, later));
       },
       "join intent unavailable"},
      {"lower-case code",
       [](ManagerTest& t) {
         auto m = t.NewManager();
         auto a = t.NewAgent();
         auto id = t.Accept(*m, *a);
         t.ToReadyAck(*m, *a, id);
         std::string lower = a->SAS();
         for (char& c : lower) c = static_cast<char>(std::tolower(c));
         Error err = m->ConfirmSASAndLocalY(id, lower, "numeric_comparison", t.now);
         EXPECT_EQ(t.StateOf(*m, id), kStateDenied);
         return err;
       },
       "join SAS or local consent rejected"},
  };
  for (std::size_t len : {2, 3, 128, 129}) {
    bool served = len == 3 || len == 128;
    cases.push_back({served ? "comparison text at its bounds" : "comparison text beyond its bounds",
                     [len](ManagerTest& t) {
                       auto m = t.NewManager();
                       auto a = t.NewAgent();
                       auto id = t.Accept(*m, *a);
                       t.ToReadyAck(*m, *a, id);
                       return m->ConfirmSASAndLocalY(id, a->SAS(), std::string(len, 'c'), t.now);
                     },
                     served ? nullptr : "join SAS or local consent rejected"});
  }
  cases.push_back({"abort after the hand-over",
                   [](ManagerTest& t) {
                     auto m = t.NewManager();
                     auto a = t.NewAgent();
                     auto id = t.Accept(*m, *a);
                     t.ToReadyAck(*m, *a, id);
                     EXPECT_FALSE(m->ConfirmLocalYWithoutSASComparison(id, t.now));
                     auto ctx = ASSERT_VALUE(m->TakeEnrollmentContext(id, t.now));
                     Error err = m->AbortOffer(id);
                     // The transport stays with the enrollment.
                     auto sealed = ASSERT_VALUE(a->Seal(base::AsBytes("still mine")));
                     EXPECT_TRUE(ctx.Transport->Decrypt(sealed, ctx.T0).has_value());
                     EXPECT_EQ(t.StateOf(*m, id), kStateOpaqueEnrolling);
                     // Steps after the hand-over are refused and leave the
                     // session with the enrollment.
                     EXPECT_TRUE(testkit::ErrorOf(m->VerifyAgentBind(id, sealed, t.now)));
                     EXPECT_TRUE(m->ConfirmSASAndLocalY(id, a->SAS(), "numeric", t.now));
                     EXPECT_EQ(t.StateOf(*m, id), kStateOpaqueEnrolling);
                     return err;
                   },
                   "join enrollment ownership already transferred"});
  cases.push_back({"enrollment hand-over of a reconciliation",
                   [](ManagerTest& t) {
                     auto m = t.NewManager();
                     auto a = t.NewAgent([](auto& i) { i.Mode = "RECONCILE_PREPARED"; });
                     auto id = t.Accept(*m, *a);
                     t.ToReadyAck(*m, *a, id);
                     EXPECT_FALSE(m->ConfirmSASAndLocalY(id, a->SAS(), "numeric", t.now));
                     Error err = testkit::ErrorOf(m->TakeEnrollmentContext(id, t.now));
                     EXPECT_EQ(t.StateOf(*m, id), kStateConsentConfirmed);
                     EXPECT_TRUE(m->TakeReconciliationContext(id, t.now).has_value());
                     EXPECT_EQ(t.StateOf(*m, id), kStateReconcilingPrepared);
                     return err;
                   },
                   "join enrollment transport unavailable"});

  // Every call after Close.
  using CloseCall = std::function<Error(Manager&, ManagerTest&, base::ByteView)>;
  std::vector<std::pair<const char*, CloseCall>> afterClose{
      {"AcceptIntent",
       [](Manager& m, ManagerTest& t, base::ByteView) {
         auto a = t.NewAgent();
         return ErrOf(m.AcceptIntent(ASSERT_VALUE(a->Intent()), t.agent, t.grant, t.now));
       }},
      {"ConsumeNoiseMessage1",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return ErrOf(m.ConsumeNoiseMessage1(id, Bytes(32), t.now));
       }},
      {"VerifyAgentBind",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return ErrOf(m.VerifyAgentBind(id, Bytes(16), t.now));
       }},
      {"VerifyAgentFinished",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return ErrOf(m.VerifyAgentFinished(id, Bytes(16), t.now));
       }},
      {"VerifyAgentReadyAck",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return ErrOf(m.VerifyAgentReadyAck(id, Bytes(16), t.now));
       }},
      {"ConsumeRuntimePolicyFrame",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return ErrOf(m.ConsumeRuntimePolicyFrame(id, Bytes(16), t.now));
       }},
      {"ConsumePresentationFrame",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return ErrOf(m.ConsumePresentationFrame(id, Bytes(16), t.now));
       }},
      {"ConfirmSASAndLocalY",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return m.ConfirmSASAndLocalY(id, "AAAAAAAA", "numeric", t.now);
       }},
      {"ConfirmLocalYWithoutSASComparison",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return m.ConfirmLocalYWithoutSASComparison(id, t.now);
       }},
      {"TakeEnrollmentContext",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return ErrOf(m.TakeEnrollmentContext(id, t.now));
       }},
      {"TakeReconciliationContext",
       [](Manager& m, ManagerTest& t, base::ByteView id) {
         return ErrOf(m.TakeReconciliationContext(id, t.now));
       }},
      {"AbortOffer", [](Manager& m, ManagerTest&, base::ByteView id) { return m.AbortOffer(id); }},
  };
  for (auto& [name, call] : afterClose) {
    cases.push_back({name,
                     [call](ManagerTest& t) {
                       auto m = t.NewManager();
                       auto a = t.NewAgent();
                       auto id = t.Accept(*m, *a);
                       m->Close();
                       m->Close();
                       EXPECT_FALSE(m->State(id).second);
                       return call(*m, t, id);
                     },
                     "join manager closed"});
  }

  for (const Case& c : cases) {
    Error err = c.run(*this);
    if (c.want == nullptr)
      EXPECT_FALSE(err) << c.name << ": " << err;
    else
      EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

// A step in the wrong state fails the session and wipes it; a second Noise
// message 1 only refuses.
TEST_F(ManagerTest, WrongStateStepsFailTheSession) {
  {
    auto m = NewManager();
    auto a = NewAgent();
    auto id = Accept(*m, *a);
    Noise(*m, *a, id);
    auto again = m->ConsumeNoiseMessage1(id, Bytes(32, 1), now);
    EXPECT_EQ(testkit::ErrorOf(again).Message(), "join offer already consumed");
    EXPECT_EQ(StateOf(*m, id), kStateNoiseConsumed);
    ToReadyAckAfterNoise(*m, *a, id);
    EXPECT_EQ(StateOf(*m, id), kStateAwaitingSASAndLocalY);
  }
  {
    auto m = NewManager();
    auto a = NewAgent();
    auto id = Accept(*m, *a);
    Noise(*m, *a, id);
    Bytes bind = ASSERT_VALUE(a->AgentBind());
    // agent_finished expected later: the bind step skipped is a wrong state.
    EXPECT_EQ(testkit::ErrorOf(m->VerifyAgentFinished(id, bind, now)).Message(),
              "join agent finished rejected");
    EXPECT_EQ(StateOf(*m, id), kStateFailedClosed);
    // Wiped: the transport is gone, so even the right step now fails.
    EXPECT_EQ(testkit::ErrorOf(m->VerifyAgentBind(id, bind, now)).Message(),
              "join agent PoP rejected");
    EXPECT_FALSE(m->AbortOffer(id));
    EXPECT_EQ(StateOf(*m, id), kStateFailedClosed);
  }
  {
    auto m = NewManager();
    auto a = NewAgent();
    auto id = Accept(*m, *a);
    EXPECT_EQ(testkit::ErrorOf(m->VerifyAgentBind(id, Bytes(64), now)).Message(),
              "join agent PoP rejected");
    EXPECT_EQ(StateOf(*m, id), kStateFailedClosed);
  }
  {
    // A frame that does not open ends the session.
    auto m = NewManager();
    auto a = NewAgent();
    auto id = Accept(*m, *a);
    Noise(*m, *a, id);
    Bytes bind = ASSERT_VALUE(a->AgentBind());
    bind[3] ^= 1;
    EXPECT_EQ(testkit::ErrorOf(m->VerifyAgentBind(id, bind, now)).Message(),
              "join agent PoP rejected");
    EXPECT_EQ(StateOf(*m, id), kStateFailedClosed);
  }
  {
    // Noise message 1 that the handshake refuses fails the session.
    auto m = NewManager();
    auto a = NewAgent();
    auto id = Accept(*m, *a);
    EXPECT_EQ(testkit::ErrorOf(m->ConsumeNoiseMessage1(id, Bytes(31), now)).Message(),
              "join Noise message 1 rejected");
    EXPECT_EQ(StateOf(*m, id), kStateFailedClosed);
  }
}

// Once a join has ended, every later call refuses with its own text and the
// outcome it ended with stays: a refused decision does not turn an aborted
// join into a denial, nor a wrong step a denial into a failure. Only its
// expiry still turns it into EXPIRED.
TEST_F(ManagerTest, EndedSessionKeepsItsEndState) {
  using Id = std::array<std::uint8_t, 32>;
  using Ender = std::function<void(ManagerTest&, Manager&, testkit::JoinAgent&, const Id&)>;
  struct End {
    const char* name;
    Ender run;
    State state;
  };
  std::vector<End> ends{
      {"aborted",
       [](ManagerTest& t, Manager& m, testkit::JoinAgent& a, const Id& id) {
         t.Noise(m, a, id);
         EXPECT_FALSE(m.AbortOffer(id));
       },
       kStateFailedClosed},
      {"failed step",
       [](ManagerTest& t, Manager& m, testkit::JoinAgent& a, const Id& id) {
         t.Noise(m, a, id);
         EXPECT_FALSE(m.VerifyAgentBind(id, Bytes(64), t.now).has_value());
       },
       kStateFailedClosed},
      {"denied",
       [](ManagerTest& t, Manager& m, testkit::JoinAgent& a, const Id& id) {
         t.ToReadyAck(m, a, id);
         EXPECT_TRUE(m.ConfirmSASAndLocalY(id, "AAAAAAAA", "numeric", t.now));
       },
       kStateDenied},
      {"expired",
       [](ManagerTest& t, Manager& m, testkit::JoinAgent& a, const Id& id) {
         t.ToReadyAck(m, a, id);
         EXPECT_TRUE(m.ConfirmLocalYWithoutSASComparison(id, t.now.AddNanos(400000 * kMs)));
       },
       kStateExpired},
  };
  struct Later {
    const char* name;
    std::function<Error(ManagerTest&, Manager&, const Id&)> run;
    const char* want;  // nullptr: succeeds
  };
  std::vector<Later> laters{
      {"SAS decision",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return m.ConfirmSASAndLocalY(id, "AAAAAAAA", "numeric", t.now);
       },
       "join SAS or local consent rejected"},
      {"display-only decision",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return m.ConfirmLocalYWithoutSASComparison(id, t.now);
       },
       "join local consent unavailable"},
      {"Noise message 1",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return ErrOf(m.ConsumeNoiseMessage1(id, Bytes(32, 1), t.now));
       },
       "join offer already consumed"},
      {"agent bind",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return ErrOf(m.VerifyAgentBind(id, Bytes(64), t.now));
       },
       "join agent PoP rejected"},
      {"agent finished",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return ErrOf(m.VerifyAgentFinished(id, Bytes(64), t.now));
       },
       "join agent finished rejected"},
      {"agent ready ack",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return ErrOf(m.VerifyAgentReadyAck(id, Bytes(64), t.now));
       },
       "join agent ready ack rejected"},
      {"policy frame",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return ErrOf(m.ConsumeRuntimePolicyFrame(id, Bytes(64), t.now));
       },
       "join customer policy transport rejected"},
      {"presentation frame",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return ErrOf(m.ConsumePresentationFrame(id, Bytes(64), t.now));
       },
       "join presentation transport rejected"},
      {"hand-over",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return ErrOf(m.TakeEnrollmentContext(id, t.now));
       },
       "join enrollment transport unavailable"},
      {"lookup after the expiry",
       [](ManagerTest& t, Manager& m, const Id& id) {
         return ErrOf(m.VerifyAgentBind(id, Bytes(64), t.now.AddNanos(400000 * kMs)));
       },
       "join offer unavailable"},
      {"abort", [](ManagerTest&, Manager& m, const Id& id) { return m.AbortOffer(id); }, nullptr},
  };
  for (const End& end : ends) {
    for (const Later& later : laters) {
      auto m = NewManager();
      auto a = NewAgent();
      Id id = Accept(*m, *a);
      end.run(*this, *m, *a, id);
      ASSERT_EQ(StateOf(*m, id), end.state) << end.name;
      Error err = later.run(*this, *m, id);
      if (later.want)
        EXPECT_EQ(err.Message(), later.want) << end.name << ", then " << later.name;
      else
        EXPECT_FALSE(err) << end.name << ", then " << later.name << ": " << err;
      // Past the expiry every join reads as expired, whatever it ended with.
      const State want =
          std::string_view(later.name) == "lookup after the expiry" ? kStateExpired : end.state;
      EXPECT_EQ(StateOf(*m, id), want) << end.name << ", then " << later.name;
    }
  }
}

// Sessions that failed, were denied or aborted free their place at once; a
// session handed to the enrollment keeps it until it expires.
TEST_F(ManagerTest, PendingLimitCountsHandedOverSessionsUntilExpiry) {
  std::vector<
      std::pair<const char*, std::function<void(Manager&, testkit::JoinAgent&, base::ByteView)>>>
      enders{
          {"failed",
           [this](Manager& m, testkit::JoinAgent& a, base::ByteView id) {
             Noise(m, a, id);
             EXPECT_FALSE(m.VerifyAgentBind(id, Bytes(64), now).has_value());
           }},
          {"denied",
           [this](Manager& m, testkit::JoinAgent& a, base::ByteView id) {
             ToReadyAck(m, a, id);
             EXPECT_TRUE(m.ConfirmSASAndLocalY(id, "AAAAAAAA", "numeric", now));
           }},
          {"aborted", [](Manager& m, testkit::JoinAgent&,
                         base::ByteView id) { EXPECT_FALSE(m.AbortOffer(id)); }},
      };
  for (auto& [name, end] : enders) {
    auto m = NewManager([](Config& c) { c.MaximumPending = 1; });
    auto first = NewAgent();
    auto id = Accept(*m, *first);
    end(*m, *first, id);
    auto second = NewAgent();
    EXPECT_TRUE(m->AcceptIntent(ASSERT_VALUE(second->Intent()), agent, grant, now).has_value())
        << name;
  }

  auto m = NewManager([](Config& c) { c.MaximumPending = 1; });
  auto first = NewAgent();
  auto id = Accept(*m, *first);
  ToReadyAck(*m, *first, id);
  ASSERT_FALSE(m->ConfirmSASAndLocalY(id, first->SAS(), "numeric", now));
  auto ctx = ASSERT_VALUE(m->TakeEnrollmentContext(id, now));
  auto second = NewAgent();
  EXPECT_EQ(ErrOf(m->AcceptIntent(ASSERT_VALUE(second->Intent()), agent, grant, now)).Message(),
            "join intent unavailable");
  // Once the handed-over session expired, its place is free again.
  Time after = Time::FromUnixNanos(static_cast<std::int64_t>(first->Offer().ExpiresAtMS) * kMs)
                   .AddNanos(1000 * kMs);
  auto third = NewAgent([&](cspwire::JoinIntentBody& i) {
    i.IssuedAtMS = static_cast<std::uint64_t>(after.UnixMillis());
    i.ExpiresAtMS = i.IssuedAtMS + 120000;
  });
  EXPECT_TRUE(m->AcceptIntent(ASSERT_VALUE(third->Intent()), agent, grant, after).has_value());
  EXPECT_EQ(StateOf(*m, id), kStateExpired);
  ctx.Transport->Close();
}

// An expired session is held for 300 s past its expiry, then the next sweep
// drops it; its intent stays refused either way.
TEST_F(ManagerTest, ExpiredSessionIsHeldThenRemoved) {
  auto m = NewManager();
  auto first = NewAgent([](auto& i) { i.ExpiresAtMS = i.IssuedAtMS + 1000; });
  Bytes intent = ASSERT_VALUE(first->Intent());
  auto id = Accept(*m, *first);
  Time expiry = now.AddNanos(1000 * kMs);
  auto acceptAt = [&](Time t) {
    auto other = NewAgent([&](cspwire::JoinIntentBody& i) {
      i.IssuedAtMS = static_cast<std::uint64_t>(t.UnixMillis());
      i.ExpiresAtMS = i.IssuedAtMS + 120000;
    });
    return ErrOf(m->AcceptIntent(ASSERT_VALUE(other->Intent()), agent, grant, t));
  };
  Time held = expiry.AddNanos(300000 * kMs);
  EXPECT_FALSE(acceptAt(held));
  EXPECT_EQ(m->State(id), std::make_pair(kStateExpired, true));
  EXPECT_EQ(ErrOf(m->AcceptIntent(intent, agent, grant, held)).Message(),
            "join intent unavailable");
  Time removed = held.AddNanos(1);
  EXPECT_FALSE(acceptAt(removed));
  EXPECT_FALSE(m->State(id).second);
  EXPECT_EQ(ErrOf(m->AcceptIntent(intent, agent, grant, removed)).Message(),
            "join intent unavailable");
}

// ---- Policy and presentation frames ---------------------------------------------

class FramesTest : public ManagerTest {
 public:
  FramesTest() {
    package = ASSERT_VALUE(csppresentation::New(
        "aGVhZA.Ym9keQ.c2ln", base::NullableBytes(Bytes(20000, 0xab)), base::NullableBytes()));
    fragments = ASSERT_VALUE(package.Fragments());
  }

  // A session awaiting the local decision whose intent announces `policy`
  // and/or a presentation.
  void Start(bool policy, bool presentation) {
    m = NewManager();
    a = NewAgent([&](cspwire::JoinIntentBody& i) {
      i.CustomerRuntimeVersion = policy ? 1 : 0;
      if (presentation) i.PresentationSHA256 = base::ByteView(package.SHA256());
    });
    id = Accept(*m, *a);
    ToReadyAck(*m, *a, id);
  }
  Error Policy(std::string_view compact) {
    return ErrOf(m->ConsumeRuntimePolicyFrame(
        id, ASSERT_VALUE(a->Seal(ASSERT_VALUE(EncodeCustomerRuntimePacket(compact)))), now));
  }
  base::Result<PresentationProgress> Fragment(std::size_t i) {
    return m->ConsumePresentationFrame(id, ASSERT_VALUE(a->Seal(fragments[i])), now);
  }

  csppresentation::Package package;
  std::vector<Bytes> fragments;
  std::unique_ptr<Manager> m;
  std::unique_ptr<testkit::JoinAgent> a;
  std::array<std::uint8_t, 32> id{};
};

TEST_F(FramesTest, PolicyThenPresentationThenDecision) {
  ASSERT_GE(fragments.size(), 2u);
  Start(true, true);
  // The largest compact token: the plaintext stays within 4300 bytes.
  auto token = m->ConsumeRuntimePolicyFrame(
      id, ASSERT_VALUE(a->Seal(ASSERT_VALUE(EncodeCustomerRuntimePacket(std::string(4096, 'x'))))),
      now);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, std::string(4096, 'x'));
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    auto p = Fragment(i);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->Complete, i + 1 == fragments.size());
    if (p->Complete) {
      EXPECT_EQ(p->Package.Bytes(), package.Bytes());
    }
  }
  EXPECT_EQ(StateOf(*m, id), kStateAwaitingSASAndLocalY);
  ASSERT_FALSE(m->ConfirmSASAndLocalY(id, a->SAS(), "numeric_comparison", now));
  auto ctx = m->TakeEnrollmentContext(id, now);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(ctx->Offer.HasPresentation);
  EXPECT_TRUE(ctx->Offer.HasCustomerRuntimePolicy);
}

TEST_F(FramesTest, RefusalsFailTheSession) {
  struct Case {
    const char* name;
    bool policy, presentation;
    std::function<Error(FramesTest&)> run;
    const char* want;
    State after;
  };
  const char* kPolicy = "join customer policy transport rejected";
  const char* kPresentation = "join presentation transport rejected";
  std::vector<Case> cases{
      {"policy frame of 4401 bytes", true, false,
       [](FramesTest& t) {
         return ErrOf(t.m->ConsumeRuntimePolicyFrame(t.id, Bytes(4401), t.now));
       },
       kPolicy, kStateFailedClosed},
      {"policy not announced", false, false, [](FramesTest& t) { return t.Policy("token"); },
       kPolicy, kStateFailedClosed},
      {"second policy frame", true, false,
       [](FramesTest& t) {
         EXPECT_FALSE(t.Policy("token"));
         return t.Policy("token");
       },
       kPolicy, kStateFailedClosed},
      {"compact of 4096 bytes", true, false,
       [](FramesTest& t) { return t.Policy(std::string(4096, 'x')); }, nullptr,
       kStateAwaitingSASAndLocalY},
      {"compact of 4097 bytes", true, false,
       [](FramesTest& t) { return t.Policy(std::string(4097, 'x')); }, kPolicy, kStateFailedClosed},
      {"empty compact", true, false, [](FramesTest& t) { return t.Policy(""); }, kPolicy,
       kStateFailedClosed},
      {"domain in other case", true, false,
       [](FramesTest& t) {
         customerRuntimePacket p{"telvora join customer runtime policy v1", "token"};
         return ErrOf(t.m->ConsumeRuntimePolicyFrame(
             t.id, ASSERT_VALUE(t.a->Seal(ASSERT_VALUE(cspwire::Marshal(p)))), t.now));
       },
       kPolicy, kStateFailedClosed},
      {"presentation before the policy", true, true,
       [](FramesTest& t) { return ErrOf(t.Fragment(0)); }, kPresentation, kStateFailedClosed},
      {"fragment out of order", false, true, [](FramesTest& t) { return ErrOf(t.Fragment(1)); },
       kPresentation, kStateFailedClosed},
      {"fragment repeated", false, true,
       [](FramesTest& t) {
         EXPECT_TRUE(t.Fragment(0).has_value());
         return ErrOf(t.Fragment(0));
       },
       kPresentation, kStateFailedClosed},
      {"package digest differs", false, true,
       [](FramesTest& t) {
         // A session announcing another digest: the fragments do not match it.
         t.m = t.NewManager();
         t.a = t.NewAgent([](auto& i) { i.PresentationSHA256 = Bytes(32, 0x44); });
         t.id = t.Accept(*t.m, *t.a);
         t.ToReadyAck(*t.m, *t.a, t.id);
         return ErrOf(t.Fragment(0));
       },
       kPresentation, kStateFailedClosed},
      {"presentation after completion", false, true,
       [](FramesTest& t) {
         for (std::size_t i = 0; i < t.fragments.size(); ++i)
           EXPECT_TRUE(t.Fragment(i).has_value());
         return ErrOf(t.Fragment(0));
       },
       kPresentation, kStateFailedClosed},
      {"decision without the announced presentation", false, true,
       [](FramesTest& t) {
         return t.m->ConfirmSASAndLocalY(t.id, t.a->SAS(), "numeric_comparison", t.now);
       },
       "join SAS or local consent rejected", kStateDenied},
      {"display-only decision without the announced policy", true, false,
       [](FramesTest& t) { return t.m->ConfirmLocalYWithoutSASComparison(t.id, t.now); },
       "join local consent unavailable", kStateDenied},
  };
  for (const Case& c : cases) {
    Start(c.policy, c.presentation);
    Error err = c.run(*this);
    if (c.want)
      EXPECT_EQ(err.Message(), c.want) << c.name;
    else
      EXPECT_FALSE(err) << c.name << ": " << err;
    EXPECT_EQ(StateOf(*m, id), c.after) << c.name;
  }
}

TEST(CustomerRuntimePacket, DecodesExactly) {
  auto encoded = ASSERT_VALUE(EncodeCustomerRuntimePacket("a.b.c"));
  EXPECT_EQ(ASSERT_VALUE(DecodeCustomerRuntimePacket(encoded)), "a.b.c");
  Bytes trailing = encoded;
  trailing.push_back(0);
  EXPECT_FALSE(DecodeCustomerRuntimePacket(trailing).has_value());
  EXPECT_FALSE(DecodeCustomerRuntimePacket(Bytes(4301, 0x61)).has_value());
}

}  // namespace
}  // namespace cspjoinflow
