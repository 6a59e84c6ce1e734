// The fake stream sender run by the owner as the companion runs it, with the
// real capture and audio programs against the test's own X and audio
// servers: ready only once it read their first bytes; stopping the worker
// ends both helpers, and so does a sender killed outright.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/worker/worker.h"
#include "testkit/error_assert.h"
#include "testkit/peer_process.h"
#include "testkit/pulse_server.h"
#include "testkit/stream_sender.h"
#include "testkit/xvfb_server.h"

namespace worker {
namespace {

class SenderHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_REQUIRE_XVFB();
    TESTKIT_REQUIRE_PULSE();
    if (::access("/usr/bin/zenity", X_OK) != 0) {
      if (testkit::RunningInCI()) FAIL() << "zenity missing (scripts/setup.sh installs it)";
      GTEST_SKIP() << "zenity missing (scripts/setup.sh installs it)";
    }
    // Orphans of the sender come to this process, so a test can reap them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto x = testkit::XvfbServer::Start("320x240x24");
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    audio_ = std::make_unique<testkit::PulseServer>();
    ASSERT_TRUE(audio_->ok()) << audio_->error();
    // The capture program sends a frame when the picture changes: a pulsing
    // progress bar keeps changing it.
    moving_ = std::make_unique<testkit::PeerProcess>(
        std::vector<std::string>{"/usr/bin/zenity", "--progress", "--pulsate", "--no-cancel",
                                 "--text", "moving"},
        std::vector<std::string>{"DISPLAY=" + x_->Display(), "HOME=" + audio_->dir(),
                                 "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "NO_AT_BRIDGE=1"});
    ASSERT_FALSE(testkit::WriteStreamSenderConfig(
        config_, {"record=" + record_.Path(), "helpers=read",
                  std::string("audio=") + QS_PROCESS_LOOPBACK_PROGRAM}));
  }

  // The sender as the companion starts it. The servers are reached as a
  // packaged program finds them: DISPLAY, and the audio socket in its default
  // place under XDG_RUNTIME_DIR.
  Spec SenderSpec() const {
    Spec spec;
    spec.Executable = QS_FAKE_STREAM_SENDER_PROGRAM;
    spec.Args = {"-private-worker", "-native-capture-binary", QS_NATIVE_CAPTURE_PROGRAM};
    spec.Env = std::vector<std::string>{"FAKE_STREAM_SENDER_CONFIG=" + config_,
                                        "DISPLAY=" + x_->Display(),
                                        "XDG_RUNTIME_DIR=" + audio_->dir(),
                                        "HOME=" + audio_->dir(),
                                        "PATH=/usr/bin:/bin",
                                        "LANG=C.UTF-8"};
    spec.StartTimeout = std::chrono::seconds(60);  // hang guards
    spec.StopTimeout = std::chrono::seconds(10);
    return spec;
  }

  // Starts the sender; the record's lines once it is ready, and the helpers'
  // pids (capture, audio).
  std::vector<pid_t> StartReady(Owner& owner) {
    const base::Error started = owner.Start(ctx_.ctx, "video", SenderSpec());
    EXPECT_FALSE(started) << started.Message() << ::testing::PrintToString(record_.Lines());
    if (started) return {};
    EXPECT_EQ(owner.Status("video")->State, "ready");
    // Everything was read before the ready line (the record's lines come on
    // their own schedule: the last one is waited for).
    EXPECT_TRUE(record_.WaitFor("audio-bytes=")) << ::testing::PrintToString(record_.Lines());
    const std::vector<std::string> lines = record_.Lines();
    auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("capture-header=YUV4MPEG2 W320 H240 F60:1 Ip A0:0 C420"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("capture-frames=5"));
    EXPECT_TRUE(has("audio-bytes=3840"));
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("helpers-failed=");
    }));
    std::vector<pid_t> pids;
    for (const std::string& line : lines)
      if (line.starts_with("helper=")) pids.push_back(std::stoi(line.substr(7)));
    EXPECT_EQ(pids.size(), 2u);
    return pids;
  }

  void TearDown() override { ctx_.cancel(); }

  std::unique_ptr<testkit::XvfbServer> x_;
  std::unique_ptr<testkit::PulseServer> audio_;
  std::unique_ptr<testkit::PeerProcess> moving_;
  platform::ScratchDir scratch_;
  testkit::StreamSenderRecord record_{scratch_ / "record"};
  std::string config_ = scratch_ / "sender.conf";
  base::CancelableContext ctx_ = base::WithCancel(base::Context::Background());
};

TEST_F(SenderHelpers, ReadyAfterTheFirstFramesAndAudioBlockAndStopEndsBoth) {
  auto owner = NewOwner(ctx_.ctx);
  ASSERT_TRUE(owner) << testkit::ErrorOf(owner);
  const std::vector<pid_t> pids = StartReady(**owner);
  ASSERT_EQ(pids.size(), 2u);
  (*owner)->Stop("video");
  // The sender reaped both; its record says how each ended: the capture at
  // its frame limit, the audio program at the stop.
  const std::vector<std::string> exits = record_.WaitForAll("helper-exit=", 2);
  EXPECT_EQ(exits, (std::vector<std::string>{
                       std::to_string(pids[0]) + ":0",
                       std::to_string(pids[1]) + ":" + std::to_string(128 + SIGTERM)}));
  for (pid_t pid : pids) {
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  (*owner)->Close();
}

// The helpers carry the death signal: a sender killed outright takes the
// audio program, which never ends by itself, with it. The sender runs here
// without the owner, whose guard would kill its process group.
TEST_F(SenderHelpers, ASenderKilledOutrightTakesItsHelpersWithIt) {
  const Spec spec = SenderSpec();
  std::vector<std::string> argv = {spec.Executable};
  argv.insert(argv.end(), spec.Args.begin(), spec.Args.end());
  testkit::PeerProcess sender(argv, *spec.Env);
  ASSERT_GT(sender.pid(), 0);
  ASSERT_TRUE(sender.WaitFor(R"({"type":"ready"})", std::chrono::seconds(60)));
  std::vector<pid_t> pids;
  for (const std::string& line : record_.WaitForAll("helper=", 2)) pids.push_back(std::stoi(line));
  ASSERT_EQ(pids.size(), 2u);
  const int senderFd = static_cast<int>(::syscall(SYS_pidfd_open, sender.pid(), 0));
  ASSERT_GE(senderFd, 0);
  const int audioFd = static_cast<int>(::syscall(SYS_pidfd_open, pids[1], 0));
  ASSERT_GE(audioFd, 0);
  ASSERT_EQ(::kill(sender.pid(), SIGKILL), 0);
  // Once the sender has ended its children are this process's (the
  // subreaper's): each is reaped here.
  pollfd ended{senderFd, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60000), 1);
  ::close(senderFd);
  pollfd audioEnded{audioFd, POLLIN, 0};
  const int audioGone = ::poll(&audioEnded, 1, 60000);  // a hang guard
  ::close(audioFd);
  ASSERT_EQ(audioGone, 1) << "the audio program outlived its sender";
  int status = 0;
  ASSERT_EQ(::waitpid(pids[1], &status, 0), pids[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The capture program may have ended at its frame limit before.
  EXPECT_EQ(::waitpid(pids[0], &status, 0), pids[0]);
}

}  // namespace
}  // namespace worker
