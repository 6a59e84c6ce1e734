// The Mobile host's direct offers without a Registry: the retry of the local
// guide, the stage reports of failed steps (only while the caller's context
// lives), the native caller of each run, the invitation and the retirement
// of the local guide.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "companion/cmd/qs-companion/mobilehost/mobile_direct_offers_testing.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process_testing.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "testkit/error_assert.h"

namespace mobilehost {
namespace {

namespace fs = std::filesystem;
using testing_util::readFile;
using testing_util::refuseAll;

const base::Error kStepFailed = base::Error::Fixed("test step failed");

TEST(RetryDirectLocalGuideTest, DoesNothingWithoutALiveContextAPositiveIntervalOrAStep) {
  base::CancelableContext ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  std::atomic<int> calls{0};
  auto step = [&] {
    ++calls;
    return base::Error();
  };
  retryDirectLocalGuide(ended.ctx, std::chrono::milliseconds(1), step);
  retryDirectLocalGuide(base::Context::Background(), base::Duration::zero(), step);
  retryDirectLocalGuide(base::Context::Background(), -std::chrono::milliseconds(1), step);
  retryDirectLocalGuide(base::Context::Background(), std::chrono::milliseconds(1), nullptr);
  EXPECT_EQ(calls.load(), 0);
}

TEST(RetryDirectLocalGuideTest, TriesUntilAStepSucceeds) {
  int calls = 0;
  retryDirectLocalGuide(base::Context::Background(), std::chrono::milliseconds(1), [&] {
    ++calls;
    return calls < 3 ? kStepFailed : base::Error();
  });
  EXPECT_EQ(calls, 3);
}

TEST(RetryDirectLocalGuideTest, TheRunsEndEndsTheRetryWithoutAnotherAttempt) {
  // The run ends right after a failed attempt, while the next wait begins.
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  int calls = 0;
  retryDirectLocalGuide(run.ctx, std::chrono::milliseconds(1), [&] {
    ++calls;
    run.cancel();
    return kStepFailed;
  });
  EXPECT_EQ(calls, 1);

  // A wait no test outlasts ends with the run.
  base::CancelableContext longRun = base::WithCancel(base::Context::Background());
  std::atomic<int> longCalls{0};
  std::thread retry([&] {
    retryDirectLocalGuide(longRun.ctx, std::chrono::hours(1), [&] {
      ++longCalls;
      return kStepFailed;
    });
  });
  longRun.cancel();
  retry.join();
  EXPECT_EQ(longCalls.load(), 0);
}

TEST(DirectGrantTest, TheWindowStartsAtTheEpochAtTheEarliest) {
  struct Case {
    const char* name;
    base::WallTime start;
    bool accepted;
  };
  const Case cases[] = {
      {"the epoch", base::WallTime::FromUnixMillis(0), true},
      {"a millisecond earlier", base::WallTime::FromUnixMillis(-1), false},
      {"no time", base::WallTime(), false},
      {"a day in 2026", base::WallTime::FromUnixMillis(1767225600123), true},
      {"the range's end", base::WallTime::FromUnixMillis(std::numeric_limits<std::int64_t>::max()),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = directGrantAt(c.start);
    if (!c.accepted) {
      EXPECT_RESULT_ERROR(grant, ErrMobileDirectWindow);
      continue;
    }
    ASSERT_TRUE(grant) << testkit::ErrorOf(grant);
    const std::int64_t ms = *c.start.UnixMillis();
    EXPECT_EQ(grant->start, c.start);
    EXPECT_EQ(grant->end, base::WallTime::FromUnixMillis(ms + 8 * 3'600'000));
    EXPECT_EQ(grant->invitationEnd, base::WallTime::FromUnixMillis(ms + 3'600'000));
  }
}

class MobileDirectOffersTest : public testing_util::SealedMobileProcessTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open()); }
  fs::path StatusFile() const { return fs::path(root.path()) / "direct-status.json"; }
};

TEST_F(MobileDirectOffersTest, AFailedStepIsReportedOnlyWhileItsContextLives) {
  // A guide without a prepared publication cannot start a bootstrap.
  MobileProductConnectionGuide guide;
  guide.CopyText = "copy";
  base::CancelableContext ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_TRUE(process->publishDirectLocalGuide(ended.ctx, guide, {}));
  EXPECT_FALSE(fs::exists(StatusFile()));

  EXPECT_TRUE(process->publishDirectLocalGuide(base::Context::Background(), guide, {}));
  const std::string status = readFile(StatusFile());
  EXPECT_NE(status.find(R"("stage":"local_bootstrap","category":"unavailable")"), std::string::npos)
      << status;
  EXPECT_FALSE(fs::exists(process->localAccessPath()));
  EXPECT_EQ(process->currentDirectInvitation(), (std::pair<std::string, base::WallTime>{}));

  // Close removes the status file it wrote.
  EXPECT_FALSE(process->close());
  EXPECT_FALSE(fs::exists(StatusFile()));
}

TEST_F(MobileDirectOffersTest, AnExistingAccessFileIsNeverOverwrittenByAFailedGuide) {
  std::ofstream(process->localAccessPath()) << "someone else's";
  MobileProductConnectionGuide guide;
  EXPECT_TRUE(process->publishDirectLocalGuide(base::Context::Background(), guide, {}));
  EXPECT_EQ(readFile(process->localAccessPath()), "someone else's");
}

TEST_F(MobileDirectOffersTest, EveryRunWithAProductGetsANativeCallerOfItsOwn) {
  MobileProductConnectionGuide guide;
  guide.expiresAt = ASSERT_VALUE(process->currentTime().Add(std::chrono::hours(8)));
  auto first = process->directNativeCallerForGuide(guide);
  auto second = process->directNativeCallerForGuide(guide);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  // The first replaced the process's own caller: it stays open until close.
  EXPECT_FALSE(first->Done().Err());
  EXPECT_FALSE(second->Done().Err());
  EXPECT_FALSE(second->Close());
  EXPECT_FALSE(process->close());
  EXPECT_TRUE(first->Done().Err());
}

TEST_F(MobileDirectOffersTest, ARunThatCannotStartReportsItsStageWhileItsContextLives) {
  MobileProductConnectionGuide guide;
  guide.authorizedAt = process->currentTime();
  guide.expiresAt = ASSERT_VALUE(guide.authorizedAt.Add(std::chrono::hours(8)));
  // The run ends at once on an ended context: nothing to report.
  base::CancelableContext ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_TRUE(process->runDirect(ended.ctx, refuseAll, nullptr, nullptr, guide));
  EXPECT_FALSE(fs::exists(StatusFile()));
  // Without confirmations there is no run configuration.
  EXPECT_TRUE(process->runDirect(base::Context::Background(), nullptr, nullptr, nullptr, guide));
  const std::string status = readFile(StatusFile());
  EXPECT_NE(status.find(R"("stage":"run_config","category":"unavailable")"), std::string::npos)
      << status;
}

TEST_F(MobileDirectOffersTest, RetiringWithoutABootstrapRemovesTheAccessFile) {
  std::ofstream(process->localAccessPath()) << "{}";
  process->retireDirectLocalGuide();
  EXPECT_FALSE(fs::exists(process->localAccessPath()));
  process->retireDirectLocalGuide();
}

}  // namespace
}  // namespace mobilehost
