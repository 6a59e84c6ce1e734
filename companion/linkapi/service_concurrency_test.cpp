// Calls of one session from many tasks at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "companion/linkapi/service.h"
#include "companion/linkapi/service_testing.h"

namespace linkapi {
namespace {

TEST(ServiceConcurrency, RevisionsAndSequencesAreHandedOutOnce) {
  ServiceFixture f;
  auto s = f.build();
  std::atomic<int> screens{0};
  f.caller->Reply = [&](const base::Context&, const testkit::NativeCallSeen&) {
    // Every reply reports a screen no other reply reports.
    return base::Result<std::string>(testkit::FakeNativeCaller::CompletedReply(
        "{}", "{\"screen\":{\"n\":" + std::to_string(screens.fetch_add(1)) + "}}"));
  };
  constexpr int kTasks = 8, kCalls = 25;
  std::vector<std::vector<std::uint64_t>> revisions(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          Result r =
              s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
          revisions[t].push_back(r.Context ? r.Context->StateRevision : 0);
        }
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& task : revisions) {
    for (std::size_t i = 1; i < task.size(); ++i) EXPECT_LT(task[i - 1], task[i]);
    all.insert(task.begin(), task.end());
  }
  // The first call initialises the model at 1; every call changes the screen.
  EXPECT_EQ(all.size(), std::size_t{kTasks * kCalls});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kTasks * kCalls});

  std::set<std::uint64_t> sequences;
  std::lock_guard lock(f.caller->Mu);
  for (const auto& seen : f.caller->Seen) sequences.insert(seen.Sequence);
  EXPECT_EQ(sequences.size(), std::size_t{kTasks * kCalls});
  EXPECT_EQ(*sequences.begin(), (std::uint64_t{5} << 20) + 1);
  EXPECT_EQ(*sequences.rbegin(), (std::uint64_t{5} << 20) + kTasks * kCalls);
}

}  // namespace
}  // namespace linkapi
