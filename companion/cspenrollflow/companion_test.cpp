// The companion enrollment flow over the transport of a real join, with the
// test agent on the other side and the fake supervisor recording each commit.
#include "companion/cspenrollflow/companion.h"

#include "companion/cspenrollflow/postjoin_authority.h"
#include "mediaworker/continuous/testing/manual_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/ct.h"
#include "companion/cspcredentialhead/head.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/cspwire/frame.h"
#include "testkit/enroll_agent.h"
#include "testkit/enroll_fakes.h"
#include "testkit/error_assert.h"
#include "testkit/fake_route_authority_services.h"
#include "testkit/issued_route_services.h"
#include "testkit/join_agent.h"
#include "testkit/join_fixture.h"
#include "testkit/join_manager.h"
#include "testkit/socketpair.h"

namespace cspenrollflow {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using cspjoinflow::Time;
using testkit::EnrollStep;

constexpr std::int64_t kMs = 1000000;

template <typename T>
std::string TextOf(const base::Result<T>& r) {
  return r ? "no error" : r.error().Message();
}
std::string TextOf(const Error& e) { return e ? e.Message() : "no error"; }

class CompanionTest : public ::testing::Test {
 public:
  CompanionTest() {
    issued = static_cast<std::int64_t>(fx.intent.IssuedAtMS);
    joinNow = Time::FromUnixNanos(issued * kMs);
    now = base::WallTime::FromUnixMillis(issued + 1000);
    companion = fx.CompanionBinding();
    agent = fx.AgentBinding();
    manager = NewManager();
    auto identity =
        ASSERT_VALUE(cspopaque::EncodeServerIdentity(fx.intent.Realm, companion.Fingerprint));
    setup = ASSERT_VALUE(
        cspopaque::GenerateServerSetup(fx.intent.Realm, companion.Fingerprint, identity, 2));
    attachment.fill(0xA7);
    supervisor = std::make_unique<testkit::FakeSupervisor>(
        log, attachment, boot, agent, companion, grantArray(),
        base::WallTime::FromUnixMillis(issued + 500));
  }

  std::array<std::uint8_t, 32> grantArray() const {
    std::array<std::uint8_t, 32> a{};
    std::copy(grant.begin(), grant.end(), a.begin());
    return a;
  }

  std::unique_ptr<testkit::JoinAgent> NewJoinAgent() {
    cspwire::JoinIntentBody intent = fx.intent;
    intent.IntentID = base::SystemRandom().Draw(32);
    return std::make_unique<testkit::JoinAgent>(fx.agentKey.privateKey.view(), intent);
  }

  std::unique_ptr<cspjoinflow::Manager> NewManager() {
    return testkit::NewJoinManager(fx, base::ByteView(boot.data(), boot.size()));
  }

  // A whole join in process, up to the hand-over.
  cspjoinflow::CompanionEnrollmentContext Join(testkit::JoinAgent& a) {
    retired.push_back(std::move(manager));
    manager = NewManager();
    auto accepted =
        ASSERT_VALUE(manager->AcceptIntent(ASSERT_VALUE(a.Intent()), agent, grant, joinNow));
    EXPECT_FALSE(a.AcceptOffer(accepted.Offer));
    auto id = accepted.Summary.OfferID;
    auto noise =
        ASSERT_VALUE(manager->ConsumeNoiseMessage1(id, ASSERT_VALUE(a.NoiseMessage1()), joinNow));
    EXPECT_FALSE(a.ReadNoiseMessage2(noise.Message2));
    EXPECT_FALSE(a.ReadCompanionBind(
        ASSERT_VALUE(manager->VerifyAgentBind(id, ASSERT_VALUE(a.AgentBind()), joinNow))));
    EXPECT_FALSE(a.ReadCompanionReady(
        ASSERT_VALUE(manager->VerifyAgentFinished(id, ASSERT_VALUE(a.AgentFinished()), joinNow))));
    auto ack =
        ASSERT_VALUE(manager->VerifyAgentReadyAck(id, ASSERT_VALUE(a.AgentReadyAck()), joinNow));
    EXPECT_FALSE(manager->ConfirmSASAndLocalY(id, ack.SAS, "numeric_comparison", joinNow));
    return ASSERT_VALUE(manager->TakeEnrollmentContext(id, joinNow));
  }

  CompanionConfig Config(cspjoinflow::CompanionEnrollmentContext ctx) {
    CompanionConfig c;
    c.Context = std::move(ctx);
    c.Supervisor = supervisor.get();
    c.AttachmentID = attachment;
    c.Agent = agent;
    c.Companion = companion;
    c.CompanionPrivate = fx.companionKey.privateKey.Clone();
    c.ServerSetup.PublicBytes = setup.PublicBytes;
    c.ServerSetup.SecretBytes = setup.SecretBytes.Clone();
    c.ServerSetup.ID = setup.ID;
    c.CredentialGeneration = 1;
    return c;
  }

  std::unique_ptr<testkit::EnrollAgent> NewEnrollAgent(testkit::JoinAgent& a) {
    return std::make_unique<testkit::EnrollAgent>(base::AsBytes("correct horse"), agent, companion,
                                                  a.TranscriptHash(),
                                                  a.Keys().AgentConfirmation.view());
  }

  // One enrollment in process, ready for the test to drive.
  struct Run {
    std::unique_ptr<testkit::JoinAgent> join;
    std::unique_ptr<testkit::EnrollAgent> agent;
    cspjoin::Transport* transport = nullptr;  // owned by the Companion
    std::unique_ptr<Companion> companion;
  };
  Run Start(const std::function<void(CompanionConfig&)>& edit = nullptr) {
    Run r;
    r.join = NewJoinAgent();
    auto ctx = Join(*r.join);
    r.transport = ctx.Transport.get();
    CompanionConfig c = Config(std::move(ctx));
    if (edit) edit(c);
    r.agent = NewEnrollAgent(*r.join);
    auto made = Companion::New(std::move(c));
    EXPECT_TRUE(made.has_value()) << made.error();
    if (made) r.companion = std::move(*made);
    return r;
  }

  // Runs the steps up to and including the one named, returning the last
  // sealed answer.
  Bytes ToResponse(Run& r) {
    auto consent = ASSERT_VALUE(r.companion->Begin(now, request));
    sealedRequest = ASSERT_VALUE(r.agent->AnswerConsent(*r.join, consent));
    return ASSERT_VALUE(r.companion->ReceiveRegistrationRequest(sealedRequest, now));
  }
  Bytes ToReceipt(Run& r) {
    auto response = ToResponse(r);
    sealedUpload = ASSERT_VALUE(r.agent->AnswerResponse(*r.join, response));
    return ASSERT_VALUE(r.companion->ReceiveRegistrationUpload(sealedUpload, now));
  }

  // After any failure: final state, transport closed, confirmation zeros.
  void ExpectFailedClosed(Run& r) {
    EXPECT_EQ(r.companion->State(), kStateFailedClosed);
    EXPECT_TRUE(r.transport->Closed());
    EXPECT_TRUE(r.companion->AgentConfirmationWiped());
  }

  testkit::JoinFixture fx;
  std::int64_t issued = 0;
  Time joinNow;
  base::WallTime now;
  cspidentity::Binding companion, agent;
  Bytes grant = Bytes(32, 0x33);
  BootGenerationBytes boot{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  std::unique_ptr<cspjoinflow::Manager> manager;
  std::vector<std::unique_ptr<cspjoinflow::Manager>> retired;
  cspopaque::ServerSetup setup;
  AttachmentID attachment{};
  testkit::EnrollLog log;
  std::unique_ptr<testkit::FakeSupervisor> supervisor;
  ConsentRequest request = [] {
    ConsentRequest r;
    r.CanonicalGrant = Bytes{'g', 'r', 'a', 'n', 't'};
    return r;
  }();
  Bytes sealedRequest, sealedUpload;
  cspenroll::EnrollmentConsent enrolled;  // the agent's consent after a whole run
};

// The join runtime's side: the join up to the ready ack over the socket.
Error ServeJoin(cspjoinflow::Manager& m, base::Reader& in, base::Writer& out,
                const cspidentity::Binding& agent, ByteView grant, Time now,
                std::array<std::uint8_t, 32>& offerID, std::string& sas) {
  using namespace cspwire;
  auto intent = ReadExpectedFrame(&in, KindJoinIntent);
  if (!intent) return intent.error();
  auto accepted = m.AcceptIntent(intent->Payload, agent, grant, now);
  if (!accepted) return accepted.error();
  offerID = accepted->Summary.OfferID;
  if (Error e = WriteFrame(&out, KindJoinOffer, accepted->Offer)) return e;
  auto m1 = ReadExpectedFrame(&in, KindJoinNoise1);
  if (!m1) return m1.error();
  auto noise = m.ConsumeNoiseMessage1(offerID, m1->Payload, now);
  if (!noise) return noise.error();
  if (Error e = WriteFrame(&out, KindJoinNoise2, noise->Message2)) return e;
  using Step = base::Result<Bytes> (cspjoinflow::Manager::*)(ByteView, ByteView, Time);
  for (Step step : {static_cast<Step>(&cspjoinflow::Manager::VerifyAgentBind),
                    static_cast<Step>(&cspjoinflow::Manager::VerifyAgentFinished)}) {
    auto f = ReadExpectedFrame(&in, KindJoinTransport);
    if (!f) return f.error();
    auto answer = (m.*step)(offerID, f->Payload, now);
    if (!answer) return answer.error();
    if (Error e = WriteFrame(&out, KindJoinTransport, *answer)) return e;
  }
  auto f = ReadExpectedFrame(&in, KindJoinTransport);
  if (!f) return f.error();
  auto ack = m.VerifyAgentReadyAck(offerID, f->Payload, now);
  if (!ack) return ack.error();
  sas = ack->SAS;
  return Error();
}

// The enrollment as the join runtime drives it: one 0x20 frame per message,
// each answer logged as sent just before it is written.
Error ServeEnrollment(Companion& c, base::Reader& in, base::Writer& out, testkit::EnrollLog& log,
                      base::WallTime now, const ConsentRequest& request) {
  using namespace cspwire;
  auto send = [&](const char* what, const base::Result<Bytes>& sealed) -> Error {
    if (!sealed) return sealed.error();
    log.Add(std::string("send:") + what);
    return WriteFrame(&out, KindJoinTransport, *sealed);
  };
  if (Error e = send("consent", c.Begin(now, request))) return e;
  auto f = ReadExpectedFrame(&in, KindJoinTransport);
  if (!f) return f.error();
  if (Error e = send("response", c.ReceiveRegistrationRequest(f->Payload, now))) return e;
  f = ReadExpectedFrame(&in, KindJoinTransport);
  if (!f) return f.error();
  if (Error e = send("receipt", c.ReceiveRegistrationUpload(f->Payload, now))) return e;
  f = ReadExpectedFrame(&in, KindJoinTransport);
  if (!f) return f.error();
  return c.ReceiveAuthorizedAck(f->Payload, now);
}

// The agent's side of the enrollment over the socket.
Error AgentEnrollment(testkit::JoinAgent& join, testkit::EnrollAgent& agent, base::Reader& in,
                      base::Writer& out) {
  using namespace cspwire;
  using Answer = base::Result<Bytes> (testkit::EnrollAgent::*)(testkit::JoinAgent&, ByteView);
  for (Answer answer : {&testkit::EnrollAgent::AnswerConsent, &testkit::EnrollAgent::AnswerResponse,
                        &testkit::EnrollAgent::AnswerReceipt}) {
    auto f = ReadExpectedFrame(&in, KindJoinTransport);
    if (!f) return f.error();
    auto reply = (agent.*answer)(join, f->Payload);
    if (!reply) return reply.error();
    if (Error e = WriteFrame(&out, KindJoinTransport, *reply)) return e;
  }
  return Error();
}

TEST_F(CompanionTest, FullEnrollmentOverRealJoin) {
  auto a = NewJoinAgent();
  auto [agentEnd, companionEnd] = testkit::SocketPair();
  std::array<std::uint8_t, 32> offerID{};
  std::string sas;
  Error served;
  std::thread runtime([&] {
    served = ServeJoin(*manager, *companionEnd, *companionEnd, agent, grant, joinNow, offerID, sas);
  });
  ASSERT_FALSE(a->RunToReadyAck(*agentEnd, *agentEnd));
  runtime.join();
  ASSERT_FALSE(served) << served;
  ASSERT_FALSE(manager->ConfirmSASAndLocalY(offerID, sas, "numeric_comparison", joinNow));
  auto ctx = ASSERT_VALUE(manager->TakeEnrollmentContext(offerID, joinNow));
  cspjoin::Transport* transport = ctx.Transport.get();

  auto companionFlow = ASSERT_VALUE(Companion::New(Config(std::move(ctx))));
  EXPECT_EQ(companionFlow->State(), kStateReady);
  auto enrollAgent = NewEnrollAgent(*a);
  Error agentErr;
  std::thread agentTask(
      [&] { agentErr = AgentEnrollment(*a, *enrollAgent, *agentEnd, *agentEnd); });
  Error flowErr = ServeEnrollment(*companionFlow, *companionEnd, *companionEnd, log, now, request);
  agentTask.join();
  ASSERT_FALSE(agentErr) << agentErr;
  ASSERT_FALSE(flowErr) << flowErr;
  EXPECT_EQ(companionFlow->State(), kStateAwaitingChannel);
  EXPECT_EQ(supervisor->EnrollmentState(), "AUTHORIZED_AWAITING_CHANNEL");

  // Every commit precedes the answer that depends on it.
  const std::vector<std::string> want{"commit:consent", "send:consent",      "commit:response",
                                      "send:response",  "commit:enrollment", "send:receipt",
                                      "commit:ack"};
  EXPECT_EQ(log.Entries(), want);

  // The agent accepted the committed receipt; the head holds the pending graph.
  auto verified = ASSERT_VALUE(
      cspenroll::VerifyAuthorizedReceipt(supervisor->Receipt(), fx.companionKey.publicKey));
  EXPECT_EQ(verified.ReceiptHash, enrollAgent->receiptHash());
  EXPECT_EQ(verified.Body.AuthorizedAtMS, static_cast<std::uint64_t>(issued + 500));
  EXPECT_TRUE(base::crypto::ConstantTimeEqual(verified.Body.TranscriptHash, a->TranscriptHash()));
  auto head = ASSERT_VALUE(cspcredentialhead::Decode(supervisor->CredentialHead()));
  EXPECT_EQ(head.Pending.Generation, 1u);
  EXPECT_EQ(head.Pending.LoginHandle, enrollAgent->consent().LoginHandle);
  EXPECT_TRUE(head.Matches(fx.intent.Realm, agent.Fingerprint, companion.Fingerprint));

  // Close keeps the state word, drops the transport and wipes the secrets.
  EXPECT_FALSE(transport->Closed());
  companionFlow->Close();
  companionFlow->Close();
  EXPECT_EQ(companionFlow->State(), kStateAwaitingChannel);
  EXPECT_TRUE(companionFlow->AgentConfirmationWiped());
}

TEST_F(CompanionTest, RepeatedRequestGetsSameResponseAndDifferentOneFails) {
  Run r = Start();
  auto first = ASSERT_VALUE(r.join->Open(ToResponse(r)));
  // The same request again, in a new frame.
  auto again = ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(r.agent->request()))));
  auto second = r.companion->ReceiveRegistrationRequest(again, now);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(r.join->Open(*second)).view()), base::ToHex(first.view()));
  EXPECT_EQ(r.companion->State(), kStateResponseSent);
  EXPECT_EQ(log.IndexOf("replay:response"), 2);

  // A fresh blind makes another request.
  auto other = ASSERT_VALUE(
      r.join->Seal(ASSERT_VALUE(cspwire::Marshal(ASSERT_VALUE(r.agent->BuildRequest())))));
  EXPECT_EQ(TextOf(r.companion->ReceiveRegistrationRequest(other, now)),
            "Companion registration response persistence failed");
  ExpectFailedClosed(r);
}

TEST_F(CompanionTest, RepeatedUploadGetsStoredReceipt) {
  Run r = Start();
  auto receipt = ASSERT_VALUE(r.join->Open(ToReceipt(r)));
  auto again = ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(r.agent->upload()))));
  auto second = r.companion->ReceiveRegistrationUpload(again, now);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(r.join->Open(*second)).view()), base::ToHex(receipt.view()));
  EXPECT_EQ(r.companion->State(), kStateAwaitingAgentAck);
  EXPECT_GE(log.IndexOf("replay:receipt"), 0);

  ASSERT_FALSE(r.agent->ReadReceipt(receipt.view()));
  auto ack = ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(r.agent->BuildAck()))));
  EXPECT_FALSE(r.companion->ReceiveAuthorizedAck(ack, now));
  EXPECT_EQ(r.companion->State(), kStateAwaitingChannel);
}

TEST_F(CompanionTest, AcknowledgementDeadlineAndKey) {
  struct Case {
    const char* name;
    std::int64_t delayMs;
    bool otherKey;
    bool ok;
  };
  for (const Case& c :
       {Case{"at the deadline", 300000, false, true},
        Case{"after the deadline", 300001, false, false}, Case{"another key", 0, true, false}}) {
    Run r = Start();
    auto receipt = ASSERT_VALUE(r.join->Open(ToReceipt(r)));
    ASSERT_FALSE(r.agent->ReadReceipt(receipt.view()));
    Bytes otherKey(32, 0x5E);
    auto ack = r.agent->BuildAck(c.otherKey ? std::optional<ByteView>(otherKey) : std::nullopt);
    auto sealed = ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(ack))));
    Error err = r.companion->ReceiveAuthorizedAck(
        sealed, ASSERT_VALUE(now.Add(std::chrono::milliseconds(c.delayMs))));
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err;
      EXPECT_EQ(r.companion->State(), kStateAwaitingChannel);
    } else {
      EXPECT_EQ(TextOf(err), "Companion authorized ack rejected") << c.name;
      ExpectFailedClosed(r);
      EXPECT_EQ(supervisor->EnrollmentState(), "AUTHORIZED_AWAITING_AGENT_ACK") << c.name;
    }
    supervisor = std::make_unique<testkit::FakeSupervisor>(
        log, attachment, boot, agent, companion, grantArray(),
        base::WallTime::FromUnixMillis(issued + 500));
  }
}

TEST_F(CompanionTest, EveryFailureClosesTransportAndWipesConfirmation) {
  struct Case {
    const char* name;
    std::function<std::string(CompanionTest&, Run&)> run;
    const char* want;
  };
  const Case cases[] = {
      {"second Begin",
       [](CompanionTest& t, Run& r) {
         EXPECT_TRUE(r.companion->Begin(t.now, t.request).has_value());
         return TextOf(r.companion->Begin(t.now, t.request));
       },
       "Companion enrollment begin rejected"},
      {"Begin with the zero time",
       [](CompanionTest& t, Run& r) {
         return TextOf(r.companion->Begin(base::WallTime(), t.request));
       },
       "Companion enrollment begin rejected"},
      {"supervisor refuses the consent",
       [](CompanionTest& t, Run& r) {
         t.supervisor->SetFailure(EnrollStep::kPrepareEnrollment, Error::New("vault down"));
         return TextOf(r.companion->Begin(t.now, t.request));
       },
       "Companion enrollment consent persistence failed"},
      {"request with the zero time",
       [](CompanionTest& t, Run& r) {
         auto consent = ASSERT_VALUE(r.companion->Begin(t.now, t.request));
         auto sealed = ASSERT_VALUE(r.agent->AnswerConsent(*r.join, consent));
         return TextOf(r.companion->ReceiveRegistrationRequest(sealed, base::WallTime()));
       },
       "Companion registration request rejected"},
      {"request that does not open",
       [](CompanionTest& t, Run& r) {
         (void)r.companion->Begin(t.now, t.request);
         return TextOf(r.companion->ReceiveRegistrationRequest(Bytes(40, 1), t.now));
       },
       "Companion registration request transport failed"},
      {"request for another enrollment",
       [](CompanionTest& t, Run& r) {
         auto consent =
             ASSERT_VALUE(r.join->Open(ASSERT_VALUE(r.companion->Begin(t.now, t.request))));
         EXPECT_FALSE(r.agent->ReadConsent(consent.view()));
         auto req = ASSERT_VALUE(r.agent->BuildRequest());
         req.EnrollmentID = base::NullableBytes(Bytes(32, 9));
         auto sealed = ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(req))));
         return TextOf(r.companion->ReceiveRegistrationRequest(sealed, t.now));
       },
       "Companion registration request rejected"},
      {"supervisor refuses the response",
       [](CompanionTest& t, Run& r) {
         t.supervisor->SetFailure(EnrollStep::kPrepareRegistrationResponse, Error::New("no"));
         auto consent = ASSERT_VALUE(r.companion->Begin(t.now, t.request));
         auto sealed = ASSERT_VALUE(r.agent->AnswerConsent(*r.join, consent));
         return TextOf(r.companion->ReceiveRegistrationRequest(sealed, t.now));
       },
       "Companion registration response persistence failed"},
      {"upload in CONSENT_SENT",
       [](CompanionTest& t, Run& r) {
         (void)r.companion->Begin(t.now, t.request);
         return TextOf(r.companion->ReceiveRegistrationUpload(Bytes(40, 1), t.now));
       },
       "Companion registration upload rejected"},
      {"upload that is not exact CBOR",
       [](CompanionTest& t, Run& r) {
         (void)t.ToResponse(r);
         auto sealed = ASSERT_VALUE(r.join->Seal(Bytes{0xA0, 0x00}));
         return TextOf(r.companion->ReceiveRegistrationUpload(sealed, t.now));
       },
       "Companion registration upload encoding rejected"},
      {"upload with a route-set digest",
       [](CompanionTest& t, Run& r) {
         auto response = ASSERT_VALUE(r.join->Open(t.ToResponse(r)));
         EXPECT_FALSE(r.agent->ReadResponse(response.view()));
         auto u = ASSERT_VALUE(r.agent->BuildUpload());
         u.RouteSetSHA256 = base::NullableBytes(Bytes(32, 3));
         auto sealed = ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(u))));
         return TextOf(r.companion->ReceiveRegistrationUpload(sealed, t.now));
       },
       "Companion registration upload route set rejected"},
      {"supervisor refuses the commit",
       [](CompanionTest& t, Run& r) {
         t.supervisor->SetFailure(EnrollStep::kCommitEnrollment, Error::New("no"));
         auto response = t.ToResponse(r);
         auto sealed = ASSERT_VALUE(r.agent->AnswerResponse(*r.join, response));
         return TextOf(r.companion->ReceiveRegistrationUpload(sealed, t.now));
       },
       "Companion registration upload rejected"},
      {"upload whose record fails the commit's check",
       [](CompanionTest& t, Run& r) {
         auto response = ASSERT_VALUE(r.join->Open(t.ToResponse(r)));
         EXPECT_FALSE(r.agent->ReadResponse(response.view()));
         auto u = ASSERT_VALUE(r.agent->BuildUpload());
         u.ClientCommitNonce = base::NullableBytes(Bytes(32, 4));
         auto sealed = ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(u))));
         return TextOf(r.companion->ReceiveRegistrationUpload(sealed, t.now));
       },
       "Companion registration upload rejected"},
      {"ack before the receipt",
       [](CompanionTest& t, Run& r) {
         (void)t.ToResponse(r);
         return TextOf(r.companion->ReceiveAuthorizedAck(Bytes(40, 1), t.now));
       },
       "Companion authorized ack rejected"},
      {"ack that does not open",
       [](CompanionTest& t, Run& r) {
         (void)t.ToReceipt(r);
         return TextOf(r.companion->ReceiveAuthorizedAck(Bytes(40, 1), t.now));
       },
       "Companion authorized ack transport failed"},
      {"supervisor refuses the ack",
       [](CompanionTest& t, Run& r) {
         t.supervisor->SetFailure(EnrollStep::kConfirmEnrollmentAck, Error::New("no"));
         auto receipt = ASSERT_VALUE(r.join->Open(t.ToReceipt(r)));
         EXPECT_FALSE(r.agent->ReadReceipt(receipt.view()));
         auto sealed =
             ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(r.agent->BuildAck()))));
         return TextOf(r.companion->ReceiveAuthorizedAck(sealed, t.now));
       },
       "Companion authorized ack rejected"},
  };
  for (const Case& c : cases) {
    supervisor = std::make_unique<testkit::FakeSupervisor>(
        log, attachment, boot, agent, companion, grantArray(),
        base::WallTime::FromUnixMillis(issued + 500));
    Run r = Start();
    ASSERT_TRUE(r.companion) << c.name;
    EXPECT_EQ(c.run(*this, r), c.want) << c.name;
    ExpectFailedClosed(r);
    // Every later operation is refused with its own text.
    EXPECT_EQ(TextOf(r.companion->Begin(now, request)), "Companion enrollment begin rejected");
    EXPECT_EQ(TextOf(r.companion->ReceiveRegistrationRequest(Bytes(40, 1), now)),
              "Companion registration request rejected");
    EXPECT_EQ(TextOf(r.companion->ReceiveRegistrationUpload(Bytes(40, 1), now)),
              "Companion registration upload rejected");
    EXPECT_EQ(TextOf(r.companion->ReceiveAuthorizedAck(Bytes(40, 1), now)),
              "Companion authorized ack rejected");
    ExpectFailedClosed(r);
  }
}

TEST_F(CompanionTest, ConfigurationRefusals) {
  auto otherSetup = [&](std::function<void(cspopaque::ServerSetup&)> edit) {
    return [this, edit](CompanionConfig& c) {
      cspopaque::ServerSetup s;
      s.PublicBytes = setup.PublicBytes;
      s.SecretBytes = setup.SecretBytes.Clone();
      s.ID = setup.ID;
      edit(s);
      c.ServerSetup = std::move(s);
    };
  };
  testkit::FakeRouteAuthority authority(log, now);
  struct Case {
    const char* name;
    std::function<void(CompanionConfig&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"no supervisor", [](CompanionConfig& c) { c.Supervisor = nullptr; },
       "Companion enrollment configuration rejected"},
      {"post-join without Register",
       [&](CompanionConfig& c) {
         c.PostJoin = PostJoinEnrollment{&authority, nullptr, [&] { return now; }};
       },
       "Companion enrollment configuration rejected"},
      {"attachment of an earlier boot",
       [&](CompanionConfig&) {
         BootGenerationBytes old{};
         old.fill(6);
         supervisor->SetAttachmentBoot(old);
       },
       "Companion enrollment configuration rejected"},
      {"unknown attachment", [](CompanionConfig& c) { c.AttachmentID.fill(1); },
       "Companion enrollment configuration rejected"},
      {"private key of another identity",
       [&](CompanionConfig& c) { c.CompanionPrivate = fx.otherKey.privateKey.Clone(); },
       "Companion enrollment configuration rejected"},
      // The right public half after another seed would sign no receipt: refused
      // here, before the supervisor commits anything.
      {"seed of another key",
       [&](CompanionConfig& c) {
         c.CompanionPrivate =
             base::SecretBytes(base::Concat({fx.otherKey.privateKey.view().first(32),
                                             fx.companionKey.privateKey.view().subspan(32)}));
       },
       "Companion enrollment configuration rejected"},
      {"agent binding as companion", [&](CompanionConfig& c) { c.Companion = agent; },
       "Companion enrollment configuration rejected"},
      {"offer names another agent",
       [](CompanionConfig& c) { c.Context.Offer.AgentDisplayName = std::string("x"); },
       "Companion enrollment configuration rejected"},
      {"generation 0", [](CompanionConfig& c) { c.CredentialGeneration = 0; },
       "Companion enrollment configuration rejected"},
      {"zero setup ID", otherSetup([](cspopaque::ServerSetup& s) { s.ID.fill(0); }),
       "Companion enrollment configuration rejected"},
      {"setup with another ID", otherSetup([](cspopaque::ServerSetup& s) { s.ID.fill(5); }),
       "Companion enrollment server setup rejected"},
      {"setup of another companion", otherSetup([&](cspopaque::ServerSetup& s) {
         auto fp = ASSERT_VALUE(cspwire::JoinFingerprint(fx.otherKey.publicKey));
         auto identity = ASSERT_VALUE(cspopaque::EncodeServerIdentity(fx.intent.Realm, fp));
         s = ASSERT_VALUE(cspopaque::GenerateServerSetup(fx.intent.Realm, fp, identity, 2));
       }),
       "Companion enrollment server setup rejected"},
  };
  for (const Case& c : cases) {
    supervisor = std::make_unique<testkit::FakeSupervisor>(
        log, attachment, boot, agent, companion, grantArray(),
        base::WallTime::FromUnixMillis(issued + 500));
    auto a = NewJoinAgent();
    CompanionConfig config = Config(Join(*a));
    c.edit(config);
    auto made = Companion::New(std::move(config));
    EXPECT_EQ(TextOf(made), c.want) << c.name;
  }
}

TEST_F(CompanionTest, PostJoinRunsCommitsUnderTheAuthority) {
  testkit::FakeRouteAuthority authority(log, ASSERT_VALUE(now.Add(std::chrono::seconds(2))));
  supervisor->SetRouteSet(Bytes(200, 0x52));
  auto registered = std::make_shared<int>(0);
  Run r = Start([&](CompanionConfig& c) {
    c.PostJoin = PostJoinEnrollment{
        &authority,
        [registered](const base::Context&, ByteView routeSet) -> base::Result<Bytes> {
          ++*registered;
          return Bytes(routeSet.begin(), routeSet.begin() + 4);
        },
        [this] { return now; }};
  });
  auto receipt = ASSERT_VALUE(r.join->Open(ToReceipt(r)));
  ASSERT_FALSE(r.agent->ReadReceipt(receipt.view()));
  auto ack = ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(r.agent->BuildAck()))));
  ASSERT_FALSE(r.companion->ReceiveAuthorizedAck(ack, now));
  EXPECT_EQ(*registered, 1);
  EXPECT_EQ(r.agent->consent().RouteSet.size(), 200u);
  EXPECT_EQ(r.agent->receiptBody().RouteSetSHA256, r.agent->consent().RouteSetSHA256);
  // The commit steps ran at the authority's (later) time.
  EXPECT_EQ(supervisor->LastCommitTime(), ASSERT_VALUE(now.Add(std::chrono::seconds(2))));

  const std::vector<std::string> want{"commit:route_set",  "authority:enter", "commit:waiting",
                                      "commit:consent",    "authority:exit",  "authority:enter",
                                      "commit:response",   "authority:exit",  "authority:enter",
                                      "commit:enrollment", "authority:exit",  "commit:ack"};
  EXPECT_EQ(log.Entries(), want);
}

// The same enrollment under the companion's real route set authority: the
// supervisor has it sign the route set, and every commit runs only while that
// route set is current on the authority's continuous clock. The route set the
// authority signed, once the run ended acknowledged.
std::optional<csppostjoin::PreparedRouteSet> EnrollUnder(
    csppostjoin::CompanionRouteSetAuthority& real, CompanionTest& t) {
  PostJoinRouteSetAuthority authority(real);
  std::optional<csppostjoin::PreparedRouteSet> routes;
  t.supervisor->SetRouteSetPreparer(
      [&](base::WallTime activation, base::WallTime at, const cspenroll::EnrollmentConsent& consent,
          const cspidentity::Binding& a, const cspidentity::Binding& c) -> base::Result<Bytes> {
        auto prepared = authority.authority().PrepareEnrollment(
            consent, ByteView(t.attachment.data(), t.attachment.size()), a, c, activation, at);
        if (!prepared) return base::Fail(prepared.error());
        routes = *prepared;
        return prepared->Bytes();
      });
  Bytes registered;
  CompanionTest::Run r = t.Start([&](CompanionConfig& c) {
    c.PostJoin =
        PostJoinEnrollment{&authority,
                           [&](const base::Context&, ByteView routeSet) -> base::Result<Bytes> {
                             registered = base::ToBytes(routeSet);
                             return Bytes{1};
                           },
                           [&t] { return t.now; }};
  });
  auto receipt = ASSERT_VALUE(r.join->Open(t.ToReceipt(r)));
  EXPECT_FALSE(r.agent->ReadReceipt(receipt.view()));
  auto ack = ASSERT_VALUE(r.join->Seal(ASSERT_VALUE(cspwire::Marshal(r.agent->BuildAck()))));
  EXPECT_FALSE(r.companion->ReceiveAuthorizedAck(ack, t.now));
  EXPECT_EQ(r.companion->State(), kStateAwaitingChannel);

  if (!routes) return std::nullopt;
  EXPECT_EQ(registered, routes->Bytes());
  EXPECT_EQ(r.agent->consent().RouteSet, base::NullableBytes(routes->Bytes()));
  EXPECT_EQ(t.supervisor->LastCommitTime(), t.now);
  t.enrolled = r.agent->consent();
  return routes;
}

TEST_F(CompanionTest, PostJoinRunsUnderTheRealRouteAuthority) {
  auto connection = std::make_shared<testkit::FakeIssuedConnection>(
      testkit::IssuanceSnapshotFor(companion, static_cast<std::uint64_t>(issued)));
  auto clock = std::make_shared<continuous::ManualClock>(1'000'000'000);
  auto store = std::make_shared<testkit::FakeRegistryTrustStore>(now, now);
  auto real = ASSERT_VALUE(csppostjoin::NewCompanionRouteSetAuthority(
      connection, clock, store, base::WallTime::FromUnixMillis(issued),
      fx.companionKey.privateKey.view(), nullptr));
  ASSERT_TRUE(EnrollUnder(*real, *this));
  // Signing, then the waiting state with the consent, the response and the
  // enrollment, each under the trust store's current authority.
  EXPECT_EQ(store->Steps(), 4);
  EXPECT_FALSE(real->RequireCurrent(enrolled, agent, companion, now));
  clock->Advance(std::chrono::seconds(121));
  EXPECT_EQ(TextOf(real->RequireCurrent(enrolled, agent, companion, now)),
            "post-Join Companion authority is not current");
}

// Once end to end over the companion's real registry trust store, in a
// temporary vault, and connection information it issued and verified.
TEST_F(CompanionTest, PostJoinRunsOverTheRealTrustStore) {
  testkit::IssuedRouteServicesFixture services(companion, fx.companionKey,
                                               static_cast<std::uint64_t>(issued));
  ASSERT_FALSE(services.SetupError()) << services.SetupError().Message();
  services.SetWall(static_cast<std::uint64_t>(issued) + 1000);  // the enrollment's time
  auto real = csppostjoin::NewCompanionRouteSetAuthority(
      services.services.Connection, services.clock, services.services.Store,
      base::WallTime::FromUnixMillis(issued), fx.companionKey.privateKey.view(), nullptr);
  ASSERT_TRUE(real) << real.error();
  auto routes = EnrollUnder(**real, *this);
  ASSERT_TRUE(routes);
  EXPECT_TRUE(csppostjoin::VerifyHistoricalRouteEvidence(routes->EnrollmentContextBytes(),
                                                         routes->PreparedBindingBytes(),
                                                         routes->Bytes(), agent, companion));
  EXPECT_FALSE((*real)->RequireCurrent(enrolled, agent, companion, now));
  services.continuous.Advance(std::chrono::seconds(121));
  EXPECT_EQ(TextOf((*real)->RequireCurrent(enrolled, agent, companion, now)),
            "post-Join Companion authority is not current");
}

TEST_F(CompanionTest, PostJoinRefusals) {
  testkit::FakeRouteAuthority authority(log, now);
  supervisor->SetRouteSet(Bytes(200, 0x52));
  auto postJoin = [&](std::function<base::WallTime()> clock) {
    return [&authority, clock](CompanionConfig& c) {
      c.PostJoin = PostJoinEnrollment{
          &authority,
          [](const base::Context&, ByteView) -> base::Result<Bytes> { return Bytes{1}; }, clock};
    };
  };
  {
    Run r = Start(postJoin([] { return base::WallTime(); }));
    EXPECT_EQ(TextOf(r.companion->Begin(now, request)),
              "Companion enrollment activation clock rejected");
    ExpectFailedClosed(r);
    EXPECT_TRUE(log.Entries().empty());
  }
  {
    Run r = Start(postJoin([this] { return now; }));
    auto consent = ASSERT_VALUE(r.companion->Begin(now, request));
    auto sealed = ASSERT_VALUE(r.agent->AnswerConsent(*r.join, consent));
    authority.SetFailure(Error::New("registry authority unavailable"));
    EXPECT_EQ(TextOf(r.companion->ReceiveRegistrationRequest(sealed, now)),
              "Companion registration response persistence failed");
    ExpectFailedClosed(r);
  }
}

TEST_F(CompanionTest, CloseBeforeUse) {
  Run r = Start();
  r.companion->Close();
  EXPECT_EQ(r.companion->State(), kStateReady);
  EXPECT_TRUE(r.companion->AgentConfirmationWiped());
  EXPECT_EQ(TextOf(r.companion->Begin(now, request)), "Companion enrollment begin rejected");
}

}  // namespace
}  // namespace cspenrollflow
