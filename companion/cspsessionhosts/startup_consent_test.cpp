#include "companion/cspsessionhosts/startup_consent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fake_startup_tracker.h"

namespace cspsessionhosts {
namespace {

const base::Error kDialogFailed = base::Error::Fixed("dialog failed");

TEST(StartupConsent, JoinConsentRunsInPhase3AndLeavesPhase2WhateverItsOutcome) {
  for (const bool fails : {false, true}) {
    testkit::FakeStartupTracker tracker;
    auto attempt = tracker.BeginFake([] {});
    attempt->SetPhase(cspcompanionrecords::kStartupPhaseClassified);
    std::vector<int> seenDuring;
    LocalJoinConsent consent = [&](const base::Context&, const JoinConsentPrompt& prompt) {
      seenDuring.push_back(attempt->Phase());
      return std::tuple<std::string, std::string, bool, base::Error>{
          prompt.SAS, "sas", !fails, fails ? kDialogFailed : base::Error()};
    };
    auto wrapped = startupJoinConsent(attempt, consent);
    JoinConsentPrompt prompt;
    prompt.SAS = "ABCD1234";
    auto [text, mechanism, allow, err] = wrapped(base::Context::Background(), prompt);
    EXPECT_EQ(text, "ABCD1234");
    EXPECT_EQ(mechanism, "sas");
    EXPECT_EQ(allow, !fails);
    EXPECT_EQ(base::Is(err, kDialogFailed), fails);
    EXPECT_EQ(seenDuring, std::vector<int>{3});
    EXPECT_EQ(attempt->Phases(), (std::vector<int>{1, 2, 3, 2})) << "fails " << fails;
  }
}

TEST(StartupConsent, LoginConsentRunsInPhase3AndLeavesPhase4WhateverItsOutcome) {
  for (const bool fails : {false, true}) {
    testkit::FakeStartupTracker tracker;
    auto attempt = tracker.BeginFake([] {});
    attempt->SetPhase(cspcompanionrecords::kStartupPhaseLogin);
    LocalLoginConsent consent = [&](const base::Context&, const LoginConsentPrompt& prompt) {
      EXPECT_EQ(prompt.OtherConnections, 2);
      EXPECT_EQ(attempt->Phase(), 3);
      return std::tuple<bool, base::Error>{!fails, fails ? kDialogFailed : base::Error()};
    };
    LoginConsentPrompt prompt;
    prompt.OtherConnections = 2;
    auto [allow, err] = startupLoginConsent(attempt, consent)(base::Context::Background(), prompt);
    EXPECT_EQ(allow, !fails);
    EXPECT_EQ(base::Is(err, kDialogFailed), fails);
    EXPECT_EQ(attempt->Phases(), (std::vector<int>{1, 4, 3, 4})) << "fails " << fails;
  }
}

TEST(StartupConsent, WithoutAttemptTheConsentsPassThrough) {
  testkit::FakeStartupTracker tracker;
  auto unrelated = tracker.BeginFake([] {});
  int joinCalls = 0, loginCalls = 0;
  auto join = startupJoinConsent(nullptr, [&](const base::Context&, const JoinConsentPrompt&) {
    ++joinCalls;
    return std::tuple<std::string, std::string, bool, base::Error>{"t", "m", true, kDialogFailed};
  });
  auto login = startupLoginConsent(nullptr, [&](const base::Context&, const LoginConsentPrompt&) {
    ++loginCalls;
    return std::tuple<bool, base::Error>{true, {}};
  });
  auto [text, mechanism, allow, err] = join(base::Context::Background(), {});
  EXPECT_EQ(text, "t");
  EXPECT_TRUE(allow && base::Is(err, kDialogFailed));
  EXPECT_TRUE(std::get<0>(login(base::Context::Background(), {})));
  EXPECT_EQ(joinCalls, 1);
  EXPECT_EQ(loginCalls, 1);
  EXPECT_EQ(unrelated->Phases(), std::vector<int>{1});
  // An absent consent stays absent.
  EXPECT_FALSE(startupJoinConsent(nullptr, nullptr));
  EXPECT_FALSE(startupLoginConsent(nullptr, nullptr));
  EXPECT_FALSE(startupJoinConsent(unrelated, nullptr));
  EXPECT_FALSE(startupLoginConsent(unrelated, nullptr));
}

TEST(StartupConsent, FinishedAttemptKeepsItsPhase) {
  testkit::FakeStartupTracker tracker;
  auto attempt = tracker.BeginFake([] {});
  attempt->Finish();
  auto join = startupJoinConsent(attempt, [](const base::Context&, const JoinConsentPrompt&) {
    return std::tuple<std::string, std::string, bool, base::Error>{};
  });
  join(base::Context::Background(), {});
  EXPECT_EQ(attempt->Phases(), std::vector<int>{1});
}

TEST(PendingSetupCancel, StopBeforeInstallCancelsAtOnceAndRefuses) {
  cspcompanionrecords::pendingSetupCancel latch;
  latch.stop();
  EXPECT_TRUE(latch.isStopped());
  int calls = 0;
  EXPECT_FALSE(latch.install([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  latch.stop();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(latch.install(nullptr));
}

TEST(PendingSetupCancel, InstallThenStopCallsOnceAndASecondStopNothing) {
  cspcompanionrecords::pendingSetupCancel latch;
  int first = 0, second = 0;
  EXPECT_TRUE(latch.install([&] { ++first; }));
  EXPECT_TRUE(latch.install([&] { ++second; }));  // replaces the first
  EXPECT_FALSE(latch.isStopped());
  EXPECT_EQ(second, 0);
  latch.stop();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  latch.stop();
  EXPECT_EQ(second, 1);
}

TEST(PendingSetupCancel, CancelRunsOutsideTheLatchLock) {
  // A cancel function that reads the latch would deadlock under its lock.
  cspcompanionrecords::pendingSetupCancel latch;
  bool sawStopped = false;
  ASSERT_TRUE(latch.install([&] { sawStopped = latch.isStopped(); }));
  latch.stop();
  EXPECT_TRUE(sawStopped);
  cspcompanionrecords::pendingSetupCancel stopped;
  stopped.stop();
  bool sawInstall = false;
  EXPECT_FALSE(stopped.install([&] { sawInstall = stopped.isStopped(); }));
  EXPECT_TRUE(sawInstall);
}

TEST(PendingSetupCancel, RacingStopAndInstallCancelExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    cspcompanionrecords::pendingSetupCancel latch;
    std::atomic<int> calls{0};
    std::atomic<bool> installed{false};
    std::latch go(2);
    std::thread installer([&] {
      go.arrive_and_wait();
      installed = latch.install([&] { ++calls; });
    });
    std::thread stopper([&] {
      go.arrive_and_wait();
      latch.stop();
    });
    installer.join();
    stopper.join();
    // Whoever came second ran the cancel function, once.
    EXPECT_EQ(calls.load(), 1) << "round " << round << " installed " << installed.load();
    EXPECT_TRUE(latch.isStopped());
  }
}

}  // namespace
}  // namespace cspsessionhosts
