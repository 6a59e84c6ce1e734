// A Join host and a Login host over one runtime, as a product connection
// keeps them: joins and logins at once sharing the supervisor's attachment
// limit and ending with both hosts, and a join on the relay product path
// whose post-join enrolment completes with the committed credential.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachment_operations.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspenrollflow/postjoin_authority.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/csppostjoin/route_authority.h"
#include "companion/csppostjoin/route_set.h"
#include "companion/csppostjoin/status2.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/bootstrap_client.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/issued_route_services.h"
#include "testkit/login_driver.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;
using Answer = std::tuple<std::string, std::string, bool, base::Error>;

const csplocalaccess::Session kChosen{{true, "view"}, "ABCDE-23456", false};

// Events counted from many threads, and a gate the held callbacks wait at.
// Shared with the prompt and resolver tasks, which a closed host abandons
// and which may still be running when the test body ends.
class runEvents {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  void WaitForCount(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }
  // As WaitForCount, but gives up after `bound` (a fault, never a timing
  // the test relies on) so a missing event fails the test instead of
  // hanging it.
  bool WaitForCountWithin(int n, std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return count_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitOpen() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  bool open_ = false;
};

// Opens the gate on every way out of a test body, so no held task outlives
// it waiting.
struct openOnExit {
  std::shared_ptr<runEvents> events;
  ~openOnExit() { events->Open(); }
};

// Reads until the host closes the connection.
void WaitClosed(cspcarrier::Conn& c) {
  std::uint8_t b[16];
  while (c.Read(b).n > 0) {
  }
}

// The relay's waiting observation of the primary endpoint of `routeSet`.
base::Result<base::Bytes> PrimaryObservation(base::ByteView routeSet, base::ByteView signer) {
  auto set = csppostjoin::verifyRouteSet(routeSet, signer);
  if (!set) return base::Fail(set.error());
  auto body = set->primary().body();
  if (!body) return base::Fail(body.error());
  return csppostjoin::EncodeWaitingObservation(
      {std::string(csppostjoin::kWaitingObservationDomain), 1, body->RouteAuthorityID,
       body->RouteHandle, body->Role, base::NullableBytes(set->primary().digest()),
       body->CompanionBindingSHA256, 1, body->IssuedAtMS + 10, body->ExpiresAtMS});
}

class JoinLoginPairTest : public cspsessionhosts::testing::ListeningHostScene {
 protected:
  // The Join host's configuration; `resolve` stands for the canonical
  // controller lookup (the enrolled controller's binding when none).
  cspsessionhosts::JoinHostConfig JoinConfig(cspsessionhosts::JoinAgentResolver resolve = {}) {
    return cspsessionhosts::testing::EnrolledJoinHostConfig(e, 16, std::move(resolve));
  }

  cspsessionhosts::JoinEnrollmentConfig RunConfig(cspsessionhosts::LocalJoinConsent confirm) {
    cspsessionhosts::JoinEnrollmentConfig c;
    c.Consent = cspsessionhosts::testing::EnrolledConsentRequest(e);
    c.Confirm = std::move(confirm);
    c.Timeout = 0s;  // the full run limit: nothing here ends a run but its host
    c.Now = [now = e.now] { return now; };
    return c;
  }

  cspsessionhosts::LoginApplicationConfig LoginConfig() {
    return cspsessionhosts::testing::EnrolledLoginConfig(
        e, std::make_shared<testkit::FakeNativeCaller>("link-none"), LoginClock());
  }
  std::function<base::WallTime()> LoginClock() const {
    return [at = base::WallTime::FromUnixMillis(*e.now.UnixMillis() + 2000)] { return at; };
  }

  // The controller's enrolment in the vault at the supervisor's boot and the
  // OPAQUE setup its logins use, as an earlier join left them.
  void EnrollAtBoot() { cspsessionhosts::testing::EnrollAtBoot(e, *runtime, persistence.get()); }

  // A join intent of the fixture's controller with an intent ID of its own.
  cspwire::JoinIntentBody IntentOf(int i) const {
    cspwire::JoinIntentBody intent = e.fx.intent;
    intent.IntentID = base::NullableBytes(base::Bytes(32, static_cast<std::uint8_t>(0x40 + i)));
    return intent;
  }
};

// Eight joins and eight logins at once on one host pair with room for one
// attachment. Four prompts answer at once, so those joins race for the one
// place (a join that wins it is held at its controller lookup); the other
// four prompts stay open. The logins are the enrolled controller's: four
// log in (one that commits and is adopted keeps its channel open), four
// controllers stay silent, their runs waiting for the intent. Once every
// run has got as far as it can, both hosts close: every run ends, the
// proposed attachments are revoked, the supervisor holds nothing of the
// runs, and every abandoned prompt and lookup task ends once answered.
TEST_F(JoinLoginPairTest, JoinsAndLoginsAtOnceEndWithBothHosts) {
  constexpr int kJoins = 8;
  constexpr int kAnsweredAtOnce = 4;
  constexpr int kLogins = 8;
  constexpr int kActiveLogins = 4;
  ASSERT_NO_FATAL_FAILURE(EnrollAtBoot());

  // Counts joins that got as far as they can: each adds one event before
  // the close, at its held prompt, its held lookup or the end of its run.
  auto events = std::make_shared<runEvents>();
  // Counts active login controllers whose login exchange has returned,
  // once each whatever its outcome (a login run may end by itself, or end
  // when a later login of the same controller is adopted, so runs are not
  // what is counted here).
  auto loginsSettled = std::make_shared<runEvents>();
  openOnExit gate{events};
  auto answers = std::make_shared<runEvents>();  // counts held callbacks that returned
  auto arrived = std::make_shared<std::atomic<int>>(0);
  cspsessionhosts::LocalJoinConsent confirm =
      [arrived, events, answers](const base::Context&,
                                 const cspsessionhosts::JoinConsentPrompt& p) -> Answer {
    if (arrived->fetch_add(1) < kAnsweredAtOnce)
      return {p.SAS, "numeric_comparison", true, base::Error()};
    events->Add();
    events->WaitOpen();
    answers->Add();
    return {p.SAS, "numeric_comparison", true, base::Error()};
  };
  auto looked = std::make_shared<std::atomic<int>>(0);  // lookups entered
  auto joinCallbacks = std::make_shared<testkit::FakeJoinRunCallbacks>(kChosen);
  auto joinHost = ASSERT_VALUE(cspsessionhosts::NewJoinHost(
      runtime,
      JoinConfig([looked, events, answers, agent = e.agent](
                     const base::Context&,
                     const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
        looked->fetch_add(1);
        events->Add();
        events->WaitOpen();
        answers->Add();
        return agent;
      }),
      joinCallbacks));
  auto bindings = testkit::FakeLoginHostBindings::Counting();
  auto loginHost = ASSERT_VALUE(NewLoginApplicationHost(runtime, LoginConfig(), bindings));

  std::mutex mu;  // guards the two result lists
  std::vector<base::Result<cspsessionhosts::JoinEnrollmentResult>> joins;
  std::vector<base::Error> logins;
  std::atomic<int> committedLogins{0};
  std::vector<std::jthread> runs, controllers;

  for (int i = 0; i < kJoins; ++i) {
    controllers.emplace_back([this, i] {
      testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), IntentOf(i));
      auto dialled = cspcarrier::DialTCP(base::Context::Background(), listener->Addr());
      ASSERT_TRUE(dialled) << dialled.error();
      auto& s = **dialled;
      if (agent.RunToReadyAck(s, s)) return;  // refused
      testkit::EnrollAgent enroll(e.password, e.agent, e.companion, agent.TranscriptHash(),
                                  agent.Keys().AgentConfirmation.view());
      (void)enroll.RunOverStream(agent, s, s);  // no join here reaches its enrolment
    });
  }
  for (int i = 0; i < kJoins; ++i) {
    auto accepted = listener->Accept(base::Context::Background());
    ASSERT_TRUE(accepted) << accepted.error();
    std::shared_ptr<cspcarrier::Conn> conn(std::move(*accepted));
    runs.emplace_back([&, conn] {
      auto result = joinHost->Run(conn, RunConfig(confirm));
      (void)conn->Close();
      {
        std::lock_guard lock(mu);
        joins.push_back(std::move(result));
      }
      events->Add();
    });
  }
  for (int i = 0; i < kLogins; ++i) {
    auto [controllerEnd, companionEnd] = testkit::ConnPair();
    std::shared_ptr<cspcarrier::Conn> conn(std::move(companionEnd));
    runs.emplace_back([&, conn] {
      base::Error err = loginHost->Run(
          base::Context::Background(), conn,
          [](const base::Context&, const cspsessionhosts::LoginConsentPrompt& p) {
            return std::tuple{true, p.Access->Select(true, "interactive")};
          },
          nullptr, 0s, LoginClock());
      (void)conn->Close();
      std::lock_guard lock(mu);
      logins.push_back(std::move(err));
    });
    controllers.emplace_back([&, i,
                              end = std::shared_ptr<cspcarrier::Conn>(std::move(controllerEnd))] {
      if (i >= kActiveLogins) {  // says nothing: its run waits for the intent
        WaitClosed(*end);
        return;
      }
      auto intent = e.LoginIntent();  // each login with an intent of its own
      intent.LoginIntentID =
          base::NullableBytes(base::Bytes(32, static_cast<std::uint8_t>(0x80 + i)));
      intent.AgentNonce = base::NullableBytes(base::Bytes(32, static_cast<std::uint8_t>(0xC0 + i)));
      testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), intent,
                                  e.fx.companionKey.publicKey, e.enrollAgent->binding(),
                                  e.password);
      auto outcome = driver.RunToCommitted(*end, *end);
      if (outcome && outcome->committed) committedLogins.fetch_add(1);
      loginsSettled->Add();  // a committed login's channel stays served until the host closes
      WaitClosed(*end);
    });
  }

  // Every join has ended or waits at a prompt or a lookup, every active
  // login has ended or serves its channel, and every silent login's run
  // has begun.
  events->WaitForCount(kJoins);
  loginsSettled->WaitForCount(kActiveLogins);
  while (bindings->Consents() != kLogins) std::this_thread::yield();
  auto sup = runtime->supervisor();
  {
    std::jthread closeJoins([&] { joinHost->closeRuntime(); });
    loginHost->closeRuntime();
  }
  // Each run's clean-up and lease come before its count is released.
  EXPECT_EQ(sup->PendingApplicationConnections(), 0u) << "a host closed before its runs ended";
  for (const auto& a : runtime->Proposed()) {
    EXPECT_EQ(a->State(), attachsupervisor::AttachmentState::kRevoked);
    EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason,
              "join_enrollment_failed");
  }
  // A login the supervisor adopted leaves the enrolled controller's
  // attachment active and filed (it outlives its channel); a proposed join's
  // revoked attachment may stay filed too. Nothing else may stay.
  const auto active = sup->ActiveAttachmentOverviews();
  EXPECT_LE(active.size(), 1u);
  for (const auto& o : active) EXPECT_EQ(o.ID, attachsupervisor::AttachmentID(e.attachment));
  auto left = sup->WaitingInventory();
  left.ActiveAttachments -= static_cast<std::int64_t>(active.size());
  const std::int64_t filedRevoked =
      left.RetainedAttachments - static_cast<std::int64_t>(active.size());
  EXPECT_GE(filedRevoked, 0);
  EXPECT_LE(filedRevoked, static_cast<std::int64_t>(runtime->Proposed().size()));
  left.RetainedAttachments = 0;
  EXPECT_EQ(left, attachsupervisor::WaitingInventory{})
      << "active " << left.ActiveAttachments << " channels " << left.LiveChannels << " handles "
      << left.ApplicationHandles << " runtimes " << left.ApplicationRuntimes << " contexts "
      << left.AuthenticatedContexts;

  events->Open();  // the abandoned prompts and lookups answer now
  runs.clear();
  controllers.clear();
  ASSERT_EQ(joins.size(), static_cast<std::size_t>(kJoins));
  ASSERT_EQ(logins.size(), static_cast<std::size_t>(kLogins));
  EXPECT_EQ(joinCallbacks->Asked(), kJoins);
  EXPECT_EQ(bindings->Consents(), kLogins);

  // At most one join held the place; the others that answered at once were
  // refused for it, the held prompts failed the join.
  EXPECT_LE(runtime->Proposed().size(), 1u);
  EXPECT_EQ(static_cast<int>(runtime->Proposed().size()), looked->load());
  int refusedAtLimit = 0, declined = 0, unresolved = 0;
  std::string ended;  // every join's error, for a failure's message
  for (const auto& r : joins) {
    ASSERT_FALSE(r) << "no join can commit: none gets past its lookup before the close";
    ended += "\n  " + r.error().Message();
    if (base::Is(r.error(), attachsupervisor::ErrAttachmentLimitReached)) ++refusedAtLimit;
    if (r.error().Message() == cspsessionhosts::kJoinAuthenticationFailed) ++declined;
    if (base::Is(r.error(), cspsessionhosts::ErrJoinCanonicalAgentRejected)) ++unresolved;
  }
  EXPECT_EQ(declined, kJoins - kAnsweredAtOnce) << ended;
  EXPECT_EQ(unresolved, looked->load());
  EXPECT_EQ(refusedAtLimit + unresolved, kAnsweredAtOnce);

  // No prompt or lookup task is left: each held one answers (its answer is
  // dropped), and every prompt task then lets go of its callback, the last
  // thing it holds.
  ASSERT_TRUE(answers->WaitForCountWithin(kJoins - kAnsweredAtOnce + looked->load(), 120s))
      << "a held prompt or lookup never answered";
  confirm = nullptr;
  while (arrived.use_count() > 1) std::this_thread::yield();
  EXPECT_EQ(arrived->load(), kJoins);
}

// A join on the relay product path: the post-join enrolment opened after the
// generation carries the companion's real route set authority, the
// enrolment exchange stores the route set with the credential, the owner's
// enrolment is completed once and never aborted, and only the Join host's
// close closes the owner (the Login host leaves it).
TEST_F(JoinLoginPairTest, ACommittedJoinCompletesItsPostJoinEnrolment) {
  const auto issued = static_cast<std::uint64_t>(e.issued);
  testkit::IssuedRouteServicesFixture services(e.companion, e.fx.companionKey, issued);
  ASSERT_FALSE(services.SetupError()) << services.SetupError();
  services.SetWall(issued + 1000);  // the join's time
  auto routes = ASSERT_VALUE(csppostjoin::NewCompanionRouteSetAuthority(
      services.services.Connection, services.clock, services.services.Store,
      base::WallTime::FromUnixMillis(e.issued), e.fx.companionKey.privateKey.view(), nullptr));
  cspenrollflow::PostJoinRouteSetAuthority authority(*routes);
  base::Bytes registered;
  auto owner = std::make_shared<testkit::FakePostJoinOwner>();
  owner->SetEnrollmentRecord(
      {&authority,
       [&](const base::Context&, base::ByteView routeSet) -> base::Result<base::Bytes> {
         registered = base::ToBytes(routeSet);
         return PrimaryObservation(routeSet, e.fx.companionKey.publicKey);
       },
       [now = e.now] { return now; }});

  auto joinConfig = JoinConfig();
  joinConfig.postJoin = owner;
  auto joinHost = ASSERT_VALUE(cspsessionhosts::NewJoinHost(
      runtime, std::move(joinConfig), std::make_shared<testkit::FakeJoinRunCallbacks>(kChosen)));
  auto loginConfig = LoginConfig();
  loginConfig.postJoin = owner;
  auto loginHost = ASSERT_VALUE(NewLoginApplicationHost(runtime, std::move(loginConfig), nullptr));

  std::shared_ptr<attachsupervisor::AttachmentContext> owned;
  auto config =
      RunConfig([](const base::Context&, const cspsessionhosts::JoinConsentPrompt& p) -> Answer {
        return {p.SAS, "numeric_comparison", true, base::Error()};
      });
  config.attachmentOwner = [&](const std::shared_ptr<attachsupervisor::AttachmentContext>& a) {
    owned = a;
  };
  testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), e.fx.intent);
  base::NullableBytes handed;  // the route set the controller's consent carried
  std::jthread controller([&] {
    auto s = cspcarrier::DialTCP(base::Context::Background(), listener->Addr());
    ASSERT_TRUE(s) << s.error();
    ASSERT_FALSE(agent.RunToReadyAck(**s, **s));
    testkit::EnrollAgent enroll(e.password, e.agent, e.companion, agent.TranscriptHash(),
                                agent.Keys().AgentConfirmation.view());
    ASSERT_FALSE(enroll.RunOverStream(agent, **s, **s));
    handed = enroll.consent().RouteSet;
  });
  std::shared_ptr<cspcarrier::Conn> conn(
      ASSERT_VALUE(listener->Accept(base::Context::Background())));
  auto result = joinHost->Run(conn, std::move(config));
  (void)conn->CloseWrite();
  controller.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->AgentPublicID, e.agent.PublicID);

  EXPECT_EQ(owner->Enrollments(), 1);
  EXPECT_EQ(owner->Completions(), 1);
  EXPECT_EQ(owner->Aborts(), 0);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->State(), attachsupervisor::AttachmentState::kAuthorizedAwaitingChannel);

  // The vault holds the committed credential with the route set registered.
  auto [record, found] = store.Get(
      cspsupervisor::enrollmentStateID(result->AttachmentID.view(), owned->BootGeneration.view()));
  ASSERT_TRUE(found);
  auto state = ASSERT_VALUE(cspsupervisor::decodeEnrollmentState(record));
  EXPECT_EQ(state.State, cspsupervisor::kStateAwaitingChannel);
  EXPECT_FALSE(registered.empty());
  EXPECT_EQ(base::ToBytes(state.RouteSet), registered);
  EXPECT_EQ(handed, base::NullableBytes(registered)) << "the controller was handed the route set";
  auto head = ASSERT_VALUE(cspsupervisor::loadCompanionCredentialHead(
      store, e.fx.intent.Realm, e.agent.Fingerprint, e.companion.Fingerprint));
  EXPECT_EQ(head.Head.Pending.Generation, 1u);

  loginHost->closeRuntime();
  EXPECT_FALSE(owner->Closed()) << "the Login host leaves the owner to the Join host";
  joinHost->closeRuntime();
  EXPECT_TRUE(owner->Closed());
  EXPECT_EQ(owner->Aborts(), 0) << "a committed join's enrolment is never aborted";
}

}  // namespace
}  // namespace cspcompanionruntime
