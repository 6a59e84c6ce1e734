// Crash consistency: a commit that fails, or whose process is killed, at any
// step of its publication leaves exactly the old or the new state, and the
// next open removes what the commit left behind. A create killed at any step
// leaves a vault that opens, or a root that the next create takes over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "companion/cspvault/store_testing.h"
#include "companion/cspvault/unfinished_create.h"

namespace cspvault {
namespace {

using namespace store_testing;

const RecordID kA = ID(0xa0);

// One commit of the shape every case uses: an update of A, a new record, and
// the deletion of one other live record.
struct Planned {
  Transaction tx;
  std::map<RecordID, std::pair<std::string, std::uint64_t>> after;
};

Planned Plan(const Shown& now, int round) {
  Planned p;
  p.after = now.records;
  const RecordID fresh = ID(0xf0, static_cast<std::uint8_t>(round));
  RecordID doomed{};
  for (const auto& [id, rec] : now.records)
    if (id != kA) doomed = id;
  std::string a = "a" + std::to_string(round);
  std::string n = "n" + std::to_string(round);
  p.tx = Tx(Puts(MakePut(kA, a), MakePut(fresh, n)), {doomed}, {{fresh, false, 0, {}}});
  p.after[kA] = {a, now.records.at(kA).second + 1};
  p.after[fresh] = {n, 1};
  p.after.erase(doomed);
  return p;
}

// Two record files, the manifest and the head.
constexpr int kPublications = 4;

class StoreCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    auto store = Store::Create(root, kPassphrase, base::WallTime(), kNoWords);
    ASSERT_TRUE(store) << store.error();
    ASSERT_FALSE(
        store->Commit(Tx(Puts(MakePut(kA, "a"), MakePut(ID(0xb0), "b"), MakePut(ID(0xc0), "c")))));
    ASSERT_FALSE(store->Close());
  }

  Store OpenHooked() {
    io = std::make_shared<HookedRootIO>(root);
    auto store = openWithRootIO(root, io, kPassphrase, kNoWords);
    EXPECT_TRUE(store) << store.error();
    return store ? *store : Store();
  }

  // The reopened vault holds `want` and nothing else.
  void ExpectClean(const Shown& shown,
                   const std::map<RecordID, std::pair<std::string, std::uint64_t>>& want) {
    EXPECT_EQ(shown.records, want);
    EXPECT_EQ(CountFiles(root, "records"), want.size() + 1) << "live records and the header check";
    EXPECT_EQ(CountFiles(root, "manifests"), 1u);
    EXPECT_EQ(Names(root + "/heads"), std::vector<std::string>{"vault-head.cbor"});
  }

  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  std::shared_ptr<HookedRootIO> io;
};

TEST_F(StoreCrash, FailureAtEveryStepLeavesOldOrNewState) {
  Store store = OpenHooked();
  int round = 0;
  for (int step = 1; step <= kPublications; ++step) {
    for (bool after : {false, true}) {
      SCOPED_TRACE(testing::Message() << "step " << step << (after ? " after" : " before"));
      const Shown old = Show(store);
      Planned plan = Plan(old, ++round);
      io->onPublish = [&](int n, bool isAfter, std::string_view, std::string_view) {
        if (n != step || isAfter != after) return base::Error();
        return after ? UnflushedError() : InjectedError();
      };
      base::Error err = store.Commit(plan.tx);
      ASSERT_TRUE(err);
      const bool headPlaced = step == kPublications && after;
      if (headPlaced) {
        EXPECT_TRUE(base::Is(err, ErrPublicationOutcomeUnknown)) << err;
      } else {
        EXPECT_FALSE(base::Is(err, ErrPublicationOutcomeUnknown)) << err;
        EXPECT_EQ(Show(store), old) << "memory keeps the old state";
      }
      ASSERT_FALSE(store.Close());

      store = OpenHooked();
      const Shown reopened = Show(store);
      if (headPlaced) {
        EXPECT_EQ(reopened.generation, old.generation + 1);
        ExpectClean(reopened, plan.after);
      } else {
        EXPECT_EQ(reopened, old);
        ExpectClean(reopened, old.records);
      }
    }
  }
  ASSERT_FALSE(store.Close());
}

// The same with a real process: a child commits through the store it
// inherited and stops itself at one step; the parent kills it with SIGKILL
// and opens the vault again.
TEST_F(StoreCrash, KilledAtEveryStepLeavesOldOrNewState) {
  int round = 0;
  Store store = OpenHooked();
  for (int step = 1; step <= kPublications + 1; ++step) {
    for (bool after : {false, true}) {
      if (step > kPublications && after) continue;  // the last round runs to its end
      SCOPED_TRACE(testing::Message() << "step " << step << (after ? " after" : " before"));
      const Shown old = Show(store);
      Planned plan = Plan(old, ++round);

      std::fflush(nullptr);  // the child must not write out the parent's buffers
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        io->onPublish = [&](int n, bool isAfter, std::string_view, std::string_view) {
          if (n == step && isAfter == after) ::raise(SIGSTOP);
          return base::Error();
        };
        ::_exit(store.Commit(plan.tx) ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
      const bool stopped = WIFSTOPPED(status);
      if (stopped) {
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
      } else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the commit ran to its end";
      }
      EXPECT_EQ(stopped, step <= kPublications);
      (void)store.Close();  // stale: the child committed through its own copy

      store = OpenHooked();
      const Shown shown = Show(store);
      const bool headPlaced = step > kPublications || (step == kPublications && after);
      if (headPlaced) {
        EXPECT_EQ(shown.generation, old.generation + 1);
        ExpectClean(shown, plan.after);
      } else {
        EXPECT_EQ(shown, old);
        ExpectClean(shown, old.records);
      }
    }
  }
  ASSERT_FALSE(store.Close());
}

// Create's four publications: the header, the header check, the first
// manifest and the head. A child creates and stops itself at one step; the
// parent kills it with SIGKILL. Before the head is in place the open says the
// vault was never completely created and the next create starts again;
// afterwards the vault opens.
TEST(StoreCreateCrash, KilledAtEveryStepReopensOrCreatesAnew) {
  platform::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  int n = 0;
  for (int step = 1; step <= kPublications; ++step) {
    for (bool after : {false, true}) {
      SCOPED_TRACE(testing::Message() << "step " << step << (after ? " after" : " before"));
      const std::string root = scratch / ("vault-" + std::to_string(++n));
      std::fflush(nullptr);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto io = std::make_shared<HookedRootIO>(root);
        io->onPublish = [&](int at, bool isAfter, std::string_view, std::string_view) {
          if (at == step && isAfter == after) ::raise(SIGSTOP);
          return base::Error();
        };
        auto store = createWithRootIO(root, io, kPassphrase, base::WallTime(), kNoWords);
        ::_exit(store ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
      ASSERT_TRUE(WIFSTOPPED(status));
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);

      const bool headPlaced = step == kPublications && after;
      EXPECT_EQ(CreateUnfinished(root), !headPlaced);
      auto opened = Store::Open(root, kPassphrase, kNoWords);
      if (headPlaced) {
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->Manifest().TransactionGeneration, 1u);
        ASSERT_FALSE(opened->Close());
        continue;
      }
      ASSERT_FALSE(opened);
      EXPECT_TRUE(base::Is(opened.error(), ErrIncompleteVault)) << opened.error();

      auto created = Store::Create(root, kPassphrase, base::WallTime(), kNoWords);
      ASSERT_TRUE(created) << created.error();
      ASSERT_FALSE(created->Commit(Tx(Puts(MakePut(kA, "kept")))));
      ASSERT_FALSE(created->Close());
      auto reopened = Store::Open(root, kPassphrase, kNoWords);
      ASSERT_TRUE(reopened) << reopened.error();
      EXPECT_EQ(Text(reopened->Get(kA).first), "kept");
      ASSERT_FALSE(reopened->Close());
      EXPECT_EQ(CountFiles(root, "records"), 2u) << "the header check and A";
    }
  }
}

}  // namespace
}  // namespace cspvault
