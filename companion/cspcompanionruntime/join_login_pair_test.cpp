// A Join host and a Login host over one runtime, as a product connection
// keeps them: joins and logins at once sharing the supervisor's attachment
// limit and ending with both hosts. The join on the relay product path has a
// file of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "companion/attachsupervisor/attachment_operations.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionruntime/join_login_pair_scene_test.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "testkit/bootstrap_client.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/join_agent.h"
#include "testkit/login_driver.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime::join_login_pair_test {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace cspcompanionruntime::join_login_pair_test
