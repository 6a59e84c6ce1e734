// A companion killed (SIGKILL) around each commit of a detach and a return:
// every case runs the whole sequence in a fresh child process on a real vault
// in a scratch folder, the child kills itself at its point, and the next
// start finds the state the coordinator's table names and Recover finishes
// it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "companion/cspendpointcatalog/mobile_detach_coordinator_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

constexpr const char* kChildEnv = "QS_MOBILE_COORDINATOR_KILL";
const base::Context kBackground = base::Context::Background();

[[noreturn]] void Die() {
  std::fflush(nullptr);
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

struct KillPoint {
  std::string name;
  std::string persistentAtStart;
  std::string gateAtStart;
  std::vector<std::string> asked;  // of the product by Recover
  std::string persistentAfter;
  std::string gateAfter;
};

const std::vector<KillPoint> kPoints = {
    {"before-detach-commit", "none", "OPEN", {}, "none", "OPEN"},
    {"after-detach-commit",
     "COMMITTED_CLEANUP_PENDING 0",
     "COMMITTED_CLEANUP_PENDING",
     {"cleanup 0", "cleanup 1", "cleanup 2", "cleanup 3"},
     "DETACHED 15",
     "DETACHED"},
    {"after-cleanup-0",
     "COMMITTED_CLEANUP_PENDING 1",
     "COMMITTED_CLEANUP_PENDING",
     {"cleanup 1", "cleanup 2", "cleanup 3"},
     "DETACHED 15",
     "DETACHED"},
    {"after-cleanup-1",
     "COMMITTED_CLEANUP_PENDING 3",
     "COMMITTED_CLEANUP_PENDING",
     {"cleanup 2", "cleanup 3"},
     "DETACHED 15",
     "DETACHED"},
    {"after-cleanup-2",
     "COMMITTED_CLEANUP_PENDING 7",
     "COMMITTED_CLEANUP_PENDING",
     {"cleanup 3"},
     "DETACHED 15",
     "DETACHED"},
    {"after-cleanup-3", "DETACHED 15", "DETACHED", {}, "DETACHED 15", "DETACHED"},
    {"before-return-commit", "DETACHED 15", "DETACHED", {}, "DETACHED 15", "DETACHED"},
    {"after-return-commit",
     "RETURNING 15",
     "RETURNING",
     {"stage", "revalidate", "commit"},
     "OPEN 0",
     "OPEN"},
    {"after-return-completion", "OPEN 0", "OPEN", {}, "OPEN 0", "OPEN"},
};

// The child's half: "<point>|<vault folder>" in the environment. It detaches
// and returns the phone of two attachments and dies at its point.
TEST(MobileCoordinatorKill, Child) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "run by MobileCoordinatorKill.AtEveryCommit";
  const std::string arg = env;
  const std::string point = arg.substr(0, arg.find('|'));
  const std::string root = arg.substr(arg.find('|') + 1);
  auto store = ASSERT_VALUE(CreateVault(root, nullptr));
  CoordinatorRun r(store);
  ASSERT_FALSE(r.startError);
  r.Serve(0xA1);
  r.Serve(0xA2);
  if (point == "before-detach-commit") {
    // The third durable blocker question is the effect lease's entry, just
    // before the commit.
    r.blocker.during = [calls = std::make_shared<int>(0)] {
      if (++*calls == 3) Die();
    };
  }
  r.product.onCleanup = [&](const MobileDetachProductCleanup& c) {
    // Asked for step s once step s - 1 (or the effect) is on disk.
    const std::string after =
        c.Step == 0 ? "after-detach-commit" : "after-cleanup-" + std::to_string(c.Step - 1);
    if (point == after) Die();
  };
  ASSERT_FALSE(r.DetachNow(&kBackground));
  if (point == "after-cleanup-3") Die();
  r.ConfirmAll();
  r.product.revalidate = [&](int n) {
    if (n == 1 && point == "before-return-commit") Die();
    if (n == 2 && point == "after-return-commit") Die();
    return base::Error();
  };
  ASSERT_FALSE(r.ReturnNow(&kBackground));
  if (point == "after-return-completion") Die();
  ADD_FAILURE() << "no kill point " << point;
}

TEST(MobileCoordinatorKill, AtEveryCommit) {
  for (const KillPoint& p : kPoints) {
    SCOPED_TRACE(p.name);
    platform::ScratchDir scratch;
    const std::string root = scratch / "vault";
    ASSERT_TRUE(testkit::RunTestKilledInChild("MobileCoordinatorKill.Child", kChildEnv,
                                              p.name + "|" + root));
    auto store = ASSERT_VALUE(OpenVault(root, nullptr));
    {
      EXPECT_EQ(PersistentState(store), p.persistentAtStart);
      CoordinatorRun next(store);
      ASSERT_FALSE(next.startError) << next.startError;
      EXPECT_EQ(next.Gate(), p.gateAtStart);
      const base::Error recovered = next.coordinator->Recover(&kBackground);
      ASSERT_FALSE(recovered) << recovered;
      EXPECT_EQ(next.product.log.Calls(), p.asked);
      EXPECT_EQ(next.Gate(), p.gateAfter);
      EXPECT_EQ(PersistentState(store), p.persistentAfter);
    }
    ASSERT_FALSE(store.Close());
  }
}

}  // namespace
}  // namespace cspendpointcatalog
