// A reconciliation whose clean-up never ran: the intent survives a reopen of
// the vault, and a companion killed right after the reconciliation's commit,
// and completing it then collects what the reconciliation deleted.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/manual_clock.h"
#include "companion/cspsupervisor/reconcile_testing.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace cspsupervisor {
namespace {

using cspreconcile::Candidate;

// Set in the child run of KilledBetweenCommitAndCleanup: where it reports
// its vault.
constexpr const char* kChildEnv = "QS_RECONCILE_KILLED_CHILD_REPORT";

class ReconcileReplayTest : public testing_util::ReconcileVaultTest {
 public:
  VaultPersistence::Reconciled ReconcilePending() {
    Enroll(Until::kReceipt);
    std::vector<Candidate> candidates{CandidateOf()};
    auto r = Reconcile(candidates, Request(candidates));
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : VaultPersistence::Reconciled{};
  }
};

// Every listed record of the intent is tombstoned, and no longer after the
// completion; the intent is then gone.
void ExpectReplayCollects(VaultPersistence& p, const cspvault::Store& store, base::WallTime at,
                          std::size_t wantTombstones) {
  auto pending = p.PendingPreparedReconciliationCleanup();
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  const PreparedReconciliationCleanup& intent = pending->front();
  EXPECT_EQ(intent.Attachments, std::vector<ReconcileID>{testing_util::Filled<32>(0xA7)});
  ASSERT_EQ(intent.Tombstones.size(), wantTombstones);
  auto tombstoned = [&](const cspvault::RecordID& id) {
    auto m = store.Manifest();
    return m.Tombstones && std::ranges::any_of(*m.Tombstones, [&](const auto& t) {
             return t.RecordID == base::NullableBytes(base::ByteView(id));
           });
  };
  for (const auto& t : intent.Tombstones) {
    EXPECT_TRUE(tombstoned(t.RecordID)) << t.Purpose.text();
    EXPECT_FALSE(store.Get(t.RecordID).second);
  }

  ASSERT_FALSE(p.CompletePreparedReconciliationCleanup(intent.IntentID, at));
  for (const auto& t : intent.Tombstones) EXPECT_FALSE(tombstoned(t.RecordID)) << t.Purpose.text();
  EXPECT_FALSE(tombstoned(intent.IntentID));
  EXPECT_FALSE(store.Get(intent.IntentID).second);
  EXPECT_TRUE(ASSERT_VALUE(p.PendingPreparedReconciliationCleanup()).empty());
}

TEST_F(ReconcileReplayTest, IntentSurvivesAReopen) {
  const auto r = ReconcilePending();
  ASSERT_EQ(r.Cleanup.Tombstones.size(), 6u);
  login = VaultLoginStore();
  shared.reset();
  Reopen();
  auto listed = persistence->PendingPreparedReconciliationCleanup();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().IntentID, r.Cleanup.IntentID);
  EXPECT_EQ(listed->front().RequestSHA256, r.Cleanup.RequestSHA256);
  ExpectReplayCollects(*persistence, store, At(20000), 6);
}

// The child's half: reconcile, and die by SIGKILL as soon as the
// reconciliation's commit is on disk. Skipped unless the parent runs it.
TEST_F(ReconcileReplayTest, ChildKilledAfterCommit) {
  const char* report = std::getenv(kChildEnv);
  if (report == nullptr) GTEST_SKIP() << "run by KilledBetweenCommitAndCleanup";
  {
    std::ofstream out(report);
    out << root;
  }
  Enroll(Until::kReceipt);
  VaultPersistenceTestPeer::InterceptCommits(
      *shared, [](const cspvault::Transaction& tx, const VaultPersistenceTestPeer::CommitFn& next) {
        base::Error err = next(tx);
        const bool reconciliation = std::ranges::any_of(tx.Puts, [](const cspvault::Put& p) {
          return p.Purpose.text() == kReconciliationCleanupKind.Purpose;
        });
        if (!err && reconciliation) ::kill(::getpid(), SIGKILL);
        return err;
      });
  std::vector<Candidate> candidates{CandidateOf()};
  auto r = Reconcile(candidates, Request(candidates));
  ADD_FAILURE() << "still running after the reconciliation's commit";
}

TEST(ReconcileReplay, KilledBetweenCommitAndCleanup) {
  platform::ScratchDir scratch;
  const std::string report = scratch / "vault-path";
  ASSERT_TRUE(testkit::RunTestKilledInChild("ReconcileReplayTest.ChildKilledAfterCommit", kChildEnv,
                                            report));

  std::string root;
  std::ifstream(report) >> root;
  ASSERT_FALSE(root.empty());
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1750000000000)};
  auto store = cspvault::Store::Open(root, testing_util::kPassphrase, {}, {.wallClock = &wall});
  ASSERT_TRUE(store) << store.error();
  auto p = NewVaultPersistence(*store);
  ASSERT_TRUE(p);
  testkit::VaultEnrollment e;  // the same fixed enrollment the child made
  ExpectReplayCollects(**p, *store, base::WallTime::FromUnixMillis(e.issued + 60000), 6);
  ASSERT_FALSE(store->Close());
  // The child's scratch directory outlived it.
  std::filesystem::remove_all(std::filesystem::path(root).parent_path());
}

}  // namespace
}  // namespace cspsupervisor
