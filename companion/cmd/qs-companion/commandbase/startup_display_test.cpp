#include "companion/cmd/qs-companion/commandbase/startup_display.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "base/timer.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_dialog.h"
#include "testkit/proc_table.h"

namespace commandbase {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Frame(std::uint64_t id, int phase, bool visible) {
  return "{\"format\":\"telvora-local-startup-display-v1\",\"snapshot\":{\"id\":" +
         std::to_string(id) + ",\"phase\":" + std::to_string(phase) +
         ",\"visible\":" + (visible ? "true" : "false") + "},\"language\":\"de\"}";
}

// Waits until the process has exited (or is gone already), on its pidfd.
void AwaitExit(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already reaped
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// No live process is left in the group: a member that has exited but is not
// reaped yet (the display reaps on its own task, which may still be on its
// way under load) no longer runs and counts as gone.
bool GroupGone(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // Only the numbered entries are processes ("/proc/net/stat" is a folder).
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testkit::ReadProcFile(entry.path() / "stat").value_or("");
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return false;
  }
  return true;
}

class StartupDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    announce_ = std::make_unique<testkit::DialogAnnouncements>(scratch_ / "announce.sock");
    ASSERT_TRUE(announce_->Listening());
  }

  void Package(std::map<std::string, std::string> behaviour, const std::string& name = "one") {
    const std::string root = scratch_ / name;
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    testkit::FakeConsentDialog dialog(root, QS_FAKE_CONSENT_DIALOG_PROGRAM);
    dialog.behaviour = std::move(behaviour);
    dialog.behaviour["announce"] = announce_->Path();
    log_ = root + "/progress.log";
    dialog.behaviour["progress_log"] = log_;
    ASSERT_FALSE(dialog.Write());
    auto verified = nativepackage::verifyProductNativePackage(dialog.tree.ManifestPath(),
                                                              dialog.tree.ManifestSHA256());
    ASSERT_TRUE(verified.has_value());
    verified_ = *verified;
  }

  void Start() { stop_ = startProductStartupDisplay(run_.ctx, tracker_, verified_, clock_); }
  void Tick(base::Duration d = kStartupDisplayTick) { clock_.Advance(d); }

  void TearDown() override {
    if (stop_) stop_();
  }

  platform::ScratchDir scratch_;
  std::unique_ptr<testkit::DialogAnnouncements> announce_;
  base::ManualContinuousClock clock_;
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>(clock_);
  nativepackage::VerifiedProductNativePackage verified_;
  base::CancelableContext run_ = base::WithCancel(base::Context::Background());
  std::function<void()> stop_;
  std::string log_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), {}};
}

TEST_F(StartupDisplayTest, ShowsOnlyAVisibleAttemptThenHidesTheConsentPhase) {
  ASSERT_NO_FATAL_FAILURE(Package({{"progress", "ignore_eof"}}));
  Start();
  auto quick = tracker_->Begin([] {});
  Tick(seconds(1));
  quick->Finish();
  Tick(seconds(2));
  auto shown = tracker_->Begin([] {});
  Tick(seconds(1));
  Tick(seconds(1));

  // The renderer's first frame is the second attempt's: the first, finished
  // within 2 s, never started it.
  const std::string started = announce_->Await();
  ASSERT_NE(started, "bad arguments");
  const pid_t pid = static_cast<pid_t>(std::stol(started));
  EXPECT_EQ(announce_->Await(), Frame(2, kPhaseBegun, true));
  shown->SetPhase(kPhaseConsent);
  Tick();
  EXPECT_EQ(announce_->Await(), Frame(2, kPhaseConsent, false));

  // The renderer ignores the end of its input; the stop function still
  // returns, and nothing of its group is left.
  stop_();
  stop_ = nullptr;
  AwaitExit(pid);
  EXPECT_TRUE(GroupGone(pid));
}

TEST_F(StartupDisplayTest, AStopFrameCancelsTheAttemptOnceARepeatIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(Package({{"progress_stop", "2"}}));
  Start();
  std::atomic<int> cancels = 0;
  base::Signal cancelled;
  auto attempt = tracker_->Begin([&] {
    ++cancels;
    cancelled.Notify();
  });
  Tick(seconds(2));
  ASSERT_NE(announce_->Await(), "bad arguments");
  EXPECT_EQ(announce_->Await(), Frame(1, kPhaseBegun, true));
  ASSERT_FALSE(cancelled.Wait(base::Context::Background()));
  stop_();
  stop_ = nullptr;
  EXPECT_EQ(cancels, 1);
  bool ran = false;
  EXPECT_ERROR(attempt->Publish([&] {
    ran = true;
    return base::Error();
  }),
               base::ErrCanceled);
  EXPECT_FALSE(ran);
}

TEST_F(StartupDisplayTest, ABadRendererEndsTheDisplayWhileAttemptsGoOn) {
  for (const char* mode : {"invalid", "two_values", "exit"}) {
    SCOPED_TRACE(mode);
    tracker_ = std::make_shared<Tracker>(clock_);
    ASSERT_NO_FATAL_FAILURE(Package({{"progress", mode}}, mode));
    Start();
    int cancels = 0;
    auto attempt = tracker_->Begin([&] { ++cancels; });
    Tick(seconds(2));
    const std::string started = announce_->Await();
    ASSERT_NE(started, "bad arguments");
    const pid_t pid = static_cast<pid_t>(std::stol(started));
    // It passes the frame on before answering it badly.
    if (std::string(mode) != "exit") {
      EXPECT_EQ(announce_->Await(), Frame(1, kPhaseBegun, true));
    }
    // The renderer is killed (or has left) and is not started again.
    AwaitExit(pid);
    auto later = tracker_->Begin([&] { ++cancels; });
    Tick(seconds(2));
    Tick(seconds(2));
    stop_();
    stop_ = nullptr;
    EXPECT_EQ(ReadAll(log_).find("\"id\":2"), std::string::npos);
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(later->Publish([] { return base::Error(); }));
    EXPECT_TRUE(GroupGone(pid));
  }
}

TEST_F(StartupDisplayTest, The1024thStopFrameEndsTheDisplay) {
  ASSERT_NO_FATAL_FAILURE(Package({{"progress_stop", "1024"}}));
  Start();
  int cancels = 0;
  auto attempt = tracker_->Begin([&] { ++cancels; });
  Tick(seconds(2));
  const std::string started = announce_->Await();
  ASSERT_NE(started, "bad arguments");
  EXPECT_EQ(announce_->Await(), Frame(1, kPhaseBegun, true));
  // The renderer keeps reading its input; only the reader's end kills it.
  AwaitExit(static_cast<pid_t>(std::stol(started)));
  stop_();
  stop_ = nullptr;
  EXPECT_EQ(cancels, 1);
}

TEST_F(StartupDisplayTest, NoTrackerOrNoRendererDoesNothing) {
  startProductStartupDisplay(run_.ctx, nullptr, verified_, clock_)();
  ASSERT_NO_FATAL_FAILURE(Package({}));
  auto noRenderer = verified_;
  noRenderer.consentDialog.clear();
  startProductStartupDisplay(run_.ctx, tracker_, noRenderer, clock_)();
  EXPECT_EQ(clock_.Timers().PendingCount(), 0u);
}

}  // namespace
}  // namespace commandbase
