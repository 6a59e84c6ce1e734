// A companion killed (SIGKILL) right after the start-up recovery's retirement
// commit, before its tombstones are collected: the next start-up recovery
// finishes the clean-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/cspcompanionrecords/status2_recovery_testing.h"
#include "companion/cspvault/store_testing.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace cspcompanionrecords {
namespace {

using namespace status2_testing;

constexpr const char* kChildEnv = "QS_STATUS2_RECOVERY_KILL";
constexpr std::int64_t kT0 = 1750000000000;
base::WallTime T(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

std::size_t Status2(const cspvault::ManifestPlaintext& m, bool tombstones) {
  const cspvault::Purpose p{kStatus2RecoveryPurpose};
  std::size_t n = 0;
  if (tombstones && m.Tombstones)
    for (const auto& t : *m.Tombstones) n += t.Purpose == p;
  if (!tombstones && m.Entries)
    for (const auto& e : *m.Entries) n += e.Purpose == p;
  return n;
}

[[noreturn]] void Die() {
  std::fflush(nullptr);
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

// The child's half, given the vault folder: a record at each live stage,
// then the start-up recovery, which dies as soon as a head is replaced.
TEST(Status2RecoveryKill, Child) {
  const char* root = std::getenv(kChildEnv);
  if (root == nullptr) GTEST_SKIP() << "run by Status2RecoveryKill.NextStartUpFinishesTheCleanUp";
  auto io = std::make_shared<cspvault::store_testing::HookedRootIO>(root);
  auto store = ASSERT_VALUE(
      cspvault::createWithRootIO(root, io, cspvault::store_testing::kPassphrase, T(kT0), {}));
  StageBytes bytes;
  std::int64_t at = kT0;
  for (std::uint8_t a = 1; a <= 3; ++a) {
    std::string_view previous;
    for (std::string_view stage :
         {kStageReleasePrepared, kStageEndpointWaiting, kStageReconciliationPublished}) {
      ASSERT_FALSE(putStatus2Recovery(store, previous, T(at++),
                                      bytes.Write(stage, Attachment(a), RouteSet(a))));
      if (a == 1 && stage == kStageReleasePrepared) break;
      if (a == 2 && stage == kStageEndpointWaiting) break;
      previous = stage;
    }
  }
  io->onPublish = [](int, bool after, std::string_view dir, std::string_view) {
    if (after && dir == cspvault::kHeadsDirectory) Die();
    return base::Error();
  };
  (void)reconcileInterruptedStatus2Recoveries(store, T(at));
  ADD_FAILURE() << "the start-up recovery replaced no head";
}

TEST(Status2RecoveryKill, NextStartUpFinishesTheCleanUp) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  ASSERT_TRUE(testkit::RunTestKilledInChild("Status2RecoveryKill.Child", kChildEnv, root));

  auto store = ASSERT_VALUE(cspvault::Store::Open(root, cspvault::store_testing::kPassphrase, {}));
  EXPECT_EQ(Status2(store.Manifest(), false), 0u);  // the retirement commit is on disk
  EXPECT_EQ(Status2(store.Manifest(), true), 3u);   // its tombstones were not collected
  ASSERT_FALSE(reconcileInterruptedStatus2Recoveries(store, T(kT0 + 1000)));
  EXPECT_EQ(Status2(store.Manifest(), false), 0u);
  EXPECT_EQ(Status2(store.Manifest(), true), 0u);
  ASSERT_FALSE(store.Close());
}

}  // namespace
}  // namespace cspcompanionrecords
