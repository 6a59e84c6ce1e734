// What a companion killed in the middle of a phone detach finds when it opens
// the vault again: each case runs the detach in a child process on a real
// vault in a scratch folder and kills it with SIGKILL where it stops itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "companion/cspendpointcatalog/mobile_detach_testing.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;
using attachsupervisor::MobileGateState;

class MobileDetachCrash : public ::testing::Test {
 protected:
  // Runs `body` in a child on a new vault with one ready stream; the child
  // stops itself (SIGSTOP) where it is to be killed, and is killed there.
  void RunAndKillAtStop(const std::function<int(cspvault::Store&, VaultStream&)>& body) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::alarm(120);  // a child that never stops must not hold the test up
      auto store = CreateVault(root, nullptr);
      if (!store) ::_exit(2);
      auto stream = ReadyStream(*store, attachment, boot, At(kT0));
      ::_exit(body(*store, *stream));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "exit " << WEXITSTATUS(status);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }

  static int Detach(VaultStream& stream, std::function<void()> beforeCommit = {}) {
    auto done = commitMobileDetachEffect(
        std::vector<VaultStream*>{&stream}, At(kT0 + 100),
        [&](const auto&, const auto&) {
          if (beforeCommit) beforeCommit();
          return base::Error();
        },
        kAttempt);
    return done ? 0 : 3;
  }

  cspvault::Store Reopen() { return TESTKIT_MUST(OpenVault(root, nullptr)); }

  static inline const MobileDetachAttemptID kAttempt = Attempt(0x31);
  platform::ScratchDir scratch;
  std::string root = scratch / "vault";
  AttachmentID attachment = Attachment(0xA1);
  BootGeneration boot = Boot(0xB1);
};

std::string MobileState(const cspvault::Store& store, const AttachmentID& a,
                        const BootGeneration& b) {
  for (const Entry& e : TESTKIT_MUST(loadGraph(store, a, b)).state.Entries)
    if (e.Endpoint == "mobile") return e.State;
  return "";
}

TEST_F(MobileDetachCrash, BeforeTheEffectCommit) {
  RunAndKillAtStop([](cspvault::Store&, VaultStream& stream) {
    return Detach(stream, [] { ::raise(SIGSTOP); });
  });
  auto store = Reopen();
  const auto snapshot = TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
  EXPECT_FALSE(snapshot.StateRecord);
  EXPECT_FALSE(snapshot.AuditIndex);
  EXPECT_TRUE(snapshot.Consumptions.empty());
  EXPECT_EQ(MobileState(store, attachment, boot), kStateAvailable);
  auto startup = TESTKIT_MUST(SupervisorMobileDetachStartupLoader(store).LoadMobileDetachStartup());
  EXPECT_EQ(startup.State, MobileGateState::kOpen);
  EXPECT_TRUE(startup.Historyless);
  ASSERT_FALSE(store.Close());
}

TEST_F(MobileDetachCrash, AfterTheEffectCommit) {
  RunAndKillAtStop([](cspvault::Store&, VaultStream& stream) {
    if (int rc = Detach(stream)) return rc;
    ::raise(SIGSTOP);
    return 0;
  });
  auto store = Reopen();
  const auto snapshot = TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
  ASSERT_TRUE(snapshot.StateRecord);
  EXPECT_EQ(snapshot.StateRecord->State, kMobileDetachCleanupPending);
  EXPECT_EQ(snapshot.StateRecord->CleanupBitmap, 0u);
  EXPECT_EQ(MobileState(store, attachment, boot), kStateDetached);
  auto startup = TESTKIT_MUST(SupervisorMobileDetachStartupLoader(store).LoadMobileDetachStartup());
  EXPECT_EQ(startup.State, MobileGateState::kCommittedCleanupPending);
  EXPECT_EQ(startup.AttemptID, kAttempt);
  ASSERT_FALSE(store.Close());
}

// The product adapter finished step 1 but the process died before the step
// was recorded: the step is asked again, and the clean-up then completes.
TEST_F(MobileDetachCrash, BetweenAStepAndItsRecord) {
  RunAndKillAtStop([](cspvault::Store& store, VaultStream& stream) {
    if (int rc = Detach(stream)) return rc;
    // adapter step 0 succeeded
    if (AdvanceMobileDetachCleanup(store, 0, At(kT0 + 200), kAttempt)) return 4;
    // adapter step 1 succeeded; killed before its record
    ::raise(SIGSTOP);
    return 0;
  });
  auto store = Reopen();
  std::vector<MobileDetachProductCleanupStep> asked;
  for (;;) {
    const auto snapshot = TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
    ASSERT_TRUE(snapshot.StateRecord);
    if (snapshot.StateRecord->State != kMobileDetachCleanupPending) break;
    auto next = cleanupPrefixNext(snapshot.StateRecord->CleanupBitmap);
    ASSERT_TRUE(next);
    asked.push_back(*next);
    ASSERT_FALSE(AdvanceMobileDetachCleanup(store, *next, At(kT0 + 300), kAttempt));
  }
  EXPECT_EQ(asked, (std::vector<MobileDetachProductCleanupStep>{1, 2, 3}));
  const auto done = TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
  EXPECT_EQ(done.StateRecord->State, kMobileDetachDetached);
  EXPECT_EQ(done.StateRecord->CleanupBitmap, 15u);
  const auto cleanupID = MobileDetachAuditRecordID(kAttempt, kCleanupCompleted);
  ASSERT_TRUE(done.Audits.contains(cleanupID));
  EXPECT_EQ(done.Audits.at(cleanupID).Transition, kCleanupCompleted);
  auto startup = TESTKIT_MUST(SupervisorMobileDetachStartupLoader(store).LoadMobileDetachStartup());
  EXPECT_EQ(startup.State, MobileGateState::kDetached);
  ASSERT_FALSE(store.Close());
}

}  // namespace
}  // namespace cspendpointcatalog
