// The registry's callbacks against other tasks: each wait is on an event
// (a promise or the registry's own state), each bounded by a watchdog.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "companion/cspendpointapi/challenge.h"
#include "companion/cspendpointapi/challenge_testing.h"

namespace cspendpointapi {
namespace {

using namespace testing_util;

struct Delivered {
  std::shared_ptr<ChallengeRegistry> registry = NewChallengeRegistry();
  Binding binding = ChannelBinding();

  std::string token(std::uint64_t sequence) {
    auto t = registry->Issue(binding, kVersion, kCatalogDigest, kEpoch, sequence, T());
    EXPECT_TRUE(t) << t.error();
    auto d = registry->Prepare(binding, *t, T());
    EXPECT_TRUE(d) << d.error();
    EXPECT_FALSE((*d)->Commit());
    return *t;
  }
  base::Error commit(
      const std::string& token, std::uint64_t sequence, const Check& fn,
      WallClock clock = [] { return T(); }) {
    return registry->CommitOperation(binding, token, kVersion, kCatalogDigest, kEpoch, sequence,
                                     kReceiptKey, kOperation, T(), clock, fn);
  }
};

TEST(ChallengeConcurrency, CloseChannelWaitsForARunningFinalisation) {
  Delivered d;
  std::string token = d.token(1);
  d.token(2);  // a second challenge on the channel, so its removal shows
  ASSERT_FALSE(d.commit(token, 1, ok));
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto finalising = std::async(std::launch::async, [&] {
    return d.registry->FinalizeOperation(d.binding, token, kReceiptKey, kOperation, T(), [&] {
      entered.set_value();
      // Returns only once CloseChannel took the channel's challenges, so
      // CloseChannel is then past that step and must wait here.
      while (ChallengeRegistryTestPeer::Count(*d.registry, d.binding) != 0)
        std::this_thread::yield();
      finished = true;
      return base::Error{};
    });
  });
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] {
    d.registry->CloseChannel(d.binding);
    return finished.load();
  });
  EXPECT_TRUE(Watchdog(closing, "CloseChannel"));
  EXPECT_FALSE(Watchdog(finalising, "the finalisation"));
}

TEST(ChallengeConcurrency, CommitInFlight) {
  Delivered d;
  std::string token = d.token(1);
  std::promise<void> entered, go;
  auto goFuture = go.get_future();
  auto committing = std::async(std::launch::async, [&] {
    return d.commit(token, 1, [&] {
      entered.set_value();
      goFuture.wait();
      return base::Error{};
    });
  });
  entered.get_future().wait();
  // Meanwhile a second commit of the same operation, and its finalisation, are refused.
  EXPECT_TRUE(testkit::IsError(d.commit(token, 1, ok), ErrConfirmationRejected));
  EXPECT_TRUE(testkit::IsError(
      d.registry->FinalizeOperation(d.binding, token, kReceiptKey, kOperation, T(), ok),
      ErrChallengeExpired));
  go.set_value();
  EXPECT_FALSE(Watchdog(committing, "the commit"));
  EXPECT_FALSE(d.registry->FinalizeOperation(d.binding, token, kReceiptKey, kOperation, T(), ok));
}

TEST(ChallengeConcurrency, ExpiryDuringCommitGivesTheExpiryError) {
  Delivered d;
  std::string token = d.token(1);
  std::promise<void> entered, go;
  auto goFuture = go.get_future();
  std::atomic<std::int64_t> clockMs{kT};
  auto committing = std::async(std::launch::async, [&] {
    return d.commit(
        token, 1,
        [&] {
          entered.set_value();
          goFuture.wait();
          return base::Error{};
        },
        [&] { return At(clockMs.load()); });
  });
  entered.get_future().wait();
  // Another task's issue at T + 300 s prunes the challenge under the commit.
  clockMs = kT + 300000;
  EXPECT_TRUE(d.registry->Issue(d.binding, kVersion, kCatalogDigest, kEpoch, 2, T(300)));
  go.set_value();
  EXPECT_TRUE(testkit::IsError(Watchdog(committing, "the commit"), ErrChallengeExpired));
}

TEST(ChallengeConcurrency, ManyChannelsAtOnce) {
  // Issue, deliver, commit, finalise, retire and close on eight channels from
  // eight tasks, with a catalog invalidation running beside them.
  auto registry = NewChallengeRegistry();
  std::vector<std::future<void>> tasks;
  for (std::uint8_t slot = 1; slot <= 8; ++slot) {
    tasks.push_back(std::async(std::launch::async, [registry, slot] {
      const Binding b = ChannelBinding(slot);
      for (std::uint64_t seq = 1; seq <= 20; ++seq) {
        auto t = registry->Issue(b, kVersion, kCatalogDigest, kEpoch, seq, T());
        if (!t) continue;  // fenced by another task's retirement
        auto d = registry->Prepare(b, *t, T());
        if (!d || (*d)->Commit()) continue;
        if (registry->CommitOperation(
                b, *t, kVersion, kCatalogDigest, kEpoch, seq, kReceiptKey, kOperation, T(),
                [] { return T(); }, ok))
          continue;
        (void)registry->FinalizeOperation(b, *t, kReceiptKey, kOperation, T(), ok);
        auto release =
            registry->InvalidateThrough(b.AttachmentID, b.BootGeneration, kEpoch, seq, ok);
        if (release) (*release)();
      }
      registry->CloseChannel(b);
    }));
  }
  for (int i = 0; i < 50; ++i)
    registry->InvalidateCatalog(ChannelBinding().AttachmentID, ChannelBinding().BootGeneration,
                                kVersion, kCatalogDigest);
  for (auto& t : tasks) Watchdog(t, "a channel task");
  for (std::uint8_t slot = 1; slot <= 8; ++slot)
    EXPECT_EQ(ChallengeRegistryTestPeer::Count(*registry, ChannelBinding(slot)), 0u);
}

}  // namespace
}  // namespace cspendpointapi
