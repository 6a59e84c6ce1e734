// What a companion killed in the middle of a catalog write finds when it opens
// the vault again: each case runs the writer in a child process on a real
// vault in a scratch folder and kills it with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "companion/cspendpointcatalog/vault_testing.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

// A child that never reaches the point where it is killed must not hold the
// test up: it dies with its parent, and on its own after two minutes.
void BoundChild() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(120);
}

class CrashTest : public ::testing::Test {
 protected:
  // Runs `body` in a child on a new vault at `root`; the child stops itself
  // (SIGSTOP) where the writer is to be killed, and is killed there.
  void RunAndKillAtStop(const std::function<int(cspvault::Store&)>& body) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      BoundChild();
      auto store = CreateVault(root, nullptr);
      if (!store) ::_exit(2);
      ::_exit(body(*store));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "exit " << WEXITSTATUS(status);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }

  cspvault::Store Reopen() { return TESTKIT_MUST(OpenVault(root, nullptr)); }

  bool Tombstoned(const cspvault::Store& store, const cspvault::RecordID& id) {
    const auto m = store.Manifest();
    for (const auto& t : m.Tombstones.value_or(std::vector<cspvault::Tombstone>{}))
      if (base::ToBytes(t.RecordID.view()) == base::Bytes(id.begin(), id.end())) return true;
    return false;
  }

  platform::ScratchDir scratch;
  std::string root = scratch / "vault";
  AttachmentID attachment = Attachment(0xA1);
  BootGeneration boot = Boot(0xB1);
};

TEST_F(CrashTest, BetweenLifecycleActivationAndStateCommit) {
  RunAndKillAtStop([&](cspvault::Store& store) {
    if (activateVaultLifecycle(store, At(kT0), attachment, boot)) return 3;
    ::raise(SIGSTOP);
    return 0;
  });
  auto store = Reopen();
  EXPECT_TRUE(activeVaultLifecycleExpectation(store, attachment, boot));
  EXPECT_FALSE(TESTKIT_MUST(loadGraph(store, attachment, boot)).exists);
  auto stream = NewVaultStream(store, attachment, boot, At(kT0 + 1));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(TESTKIT_MUST((*stream)->Snapshot()).HighWatermark, 0u);
  ASSERT_FALSE(store.Close());
}

TEST_F(CrashTest, DuringPublish) {
  constexpr std::uint64_t kN = 40;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BoundChild();
    ::close(ready[0]);
    auto store = CreateVault(root, nullptr);
    if (!store) ::_exit(2);
    auto stream = NewVaultStream(*store, attachment, boot, At(kT0));
    if (!stream) ::_exit(3);
    for (std::uint64_t n = 1;; ++n) {
      const bool odd = n % 2 == 1;
      auto e = (*stream)->Publish("companion", odd ? kStateAvailable : kStateDegraded,
                                  odd ? kReasonTransportRestored : kReasonTransportLost,
                                  At(kT0 + static_cast<std::int64_t>(n)));
      if (!e) ::_exit(4);
      // After event N the parent kills us while event N + 1 is being written.
      if (n == kN && ::write(ready[1], "x", 1) != 1) ::_exit(5);
      if (n == kN + 1) ::pause();
    }
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);

  auto store = Reopen();
  auto graph = loadGraph(store, attachment, boot);
  ASSERT_TRUE(graph) << graph.error();
  const std::uint64_t high = graph->state.HighWatermark;
  EXPECT_TRUE(high == kN || high == kN + 1) << high;
  VaultStream stream(store, attachment, boot);
  auto poll = stream.Poll(0, 256, At(kT0));
  ASSERT_TRUE(poll) << poll.error();
  ASSERT_EQ(poll->Events.size(), high);
  for (std::uint64_t i = 0; i < high; ++i) {
    EXPECT_FALSE(validateEvent(poll->Events[i]));
    EXPECT_EQ(poll->Events[i].Body.Sequence, i + 1);
  }
  EXPECT_EQ(poll->Events.back().Body.CatalogDigest, poll->CurrentCatalogDigest);
  // The stream goes on from where the commit left it.
  auto next = stream.Publish("mobile", kStateAvailable, kReasonTransportRestored, At(kT0 + 100));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->Body.Sequence, high + 1);
  ASSERT_FALSE(store.Close());
}

TEST_F(CrashTest, AfterTheRetirementCommitBeforeCollection) {
  RunAndKillAtStop([&](cspvault::Store& store) {
    auto stream = NewVaultStream(store, attachment, boot, At(kT0));
    if (!stream) return 3;
    if (!(*stream)->Publish("companion", kStateAvailable, kReasonTransportRestored, At(kT0)))
      return 4;
    const auto day = At(kT0 + kDayMS);
    if (VaultStreamTestPeer::RetireCommitOnly(**stream, day, day, true)) return 5;
    ::raise(SIGSTOP);
    return 0;
  });
  auto store = Reopen();
  EXPECT_FALSE(store.Get(catalogRecordID(attachment, boot)).second);
  EXPECT_TRUE(Tombstoned(store, catalogRecordID(attachment, boot)));
  const auto registryGeneration =
      TESTKIT_MUST(loadVaultLifecycle(store)).record.AAD.RecordGeneration;

  VaultStream stream(store, attachment, boot);
  ASSERT_FALSE(stream.Retire(At(kT0 + kDayMS), At(kT0 + kDayMS + 1)));
  EXPECT_FALSE(Tombstoned(store, catalogRecordID(attachment, boot)));
  EXPECT_FALSE(Tombstoned(store, chunkRecordID(attachment, boot, 0)));
  // Only the collection ran: the registry was not written again.
  EXPECT_EQ(TESTKIT_MUST(loadVaultLifecycle(store)).record.AAD.RecordGeneration,
            registryGeneration);
  ASSERT_FALSE(store.Close());
}

TEST_F(CrashTest, InTheMiddleOfRotation) {
  const AttachmentID ids[] = {Attachment(0x01), Attachment(0x02), Attachment(0x03)};
  const BootGeneration next = Boot(0xB2);
  RunAndKillAtStop([&](cspvault::Store& store) {
    for (const auto& a : ids) {
      auto s = NewVaultStream(store, a, boot, At(kT0));
      if (!s || !(*s)->Publish("companion", kStateAvailable, kReasonTransportRestored, At(kT0)))
        return 3;
    }
    // The recovery's first retirement committed, its collection not run.
    VaultStream first(store, ids[0], boot);
    if (VaultStreamTestPeer::RetireCommitOnly(first, At(kT0 + 5), At(kT0 + 5), false)) return 4;
    ::raise(SIGSTOP);
    return 0;
  });
  auto store = Reopen();
  EXPECT_TRUE(store.Get(catalogRecordID(ids[1], boot)).second);
  ASSERT_FALSE(RecoverVaultLifecycleAfterExclusiveRestart(store, At(kT0 + 6), next));
  for (const auto& a : ids) {
    EXPECT_FALSE(store.Get(catalogRecordID(a, boot)).second);
    EXPECT_FALSE(Tombstoned(store, catalogRecordID(a, boot)));
    EXPECT_FALSE(Tombstoned(store, chunkRecordID(a, boot, 0)));
  }
  const auto r = TESTKIT_MUST(loadVaultLifecycle(store)).registry;
  EXPECT_EQ(r.BootGeneration, next);
  EXPECT_TRUE(r.Entries.empty());
  ASSERT_FALSE(store.Close());
}

}  // namespace
}  // namespace cspendpointcatalog
