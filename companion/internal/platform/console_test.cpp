#include "companion/internal/platform/console.h"

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "companion/internal/platform/system_error.h"

namespace platform {
namespace {

bool EchoOn(int fd) {
  struct termios mode{};
  return ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(ConsoleTest, TellsATerminalFromOtherDescriptors) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_TRUE(ConsoleModeReadable(slave_));
  EXPECT_FALSE(ConsoleModeReadable(pipeFds[0]));
  EXPECT_FALSE(ConsoleModeReadable(-1));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(ConsoleTest, EchoIsOffOnlyWhileReading) {
  ASSERT_TRUE(EchoOn(slave_));
  bool echoWhileReading = true;
  base::Error nested;
  const base::Error failure = base::Error::New("read failed");
  base::Error err = WithoutEcho(slave_, [&]() -> base::Error {
    echoWhileReading = EchoOn(slave_);
    nested = WithoutEcho(slave_, [] { return base::Error(); });
    return failure;
  });
  EXPECT_TRUE(err.SameAs(failure));
  EXPECT_FALSE(echoWhileReading);
  EXPECT_TRUE(base::Is(nested, ErrEchoBusy));
  EXPECT_TRUE(EchoOn(slave_));
  // Free again.
  EXPECT_FALSE(WithoutEcho(slave_, [] { return base::Error(); }));
}

// What the terminal's echo was when a signal reached the disposition the
// process had before the read.
volatile sig_atomic_t echoSeenByOldHandler = -1;
int echoFdForOldHandler = -1;
void RecordEcho(int) {
  struct termios mode{};
  echoSeenByOldHandler =
      ::tcgetattr(echoFdForOldHandler, &mode) == 0 && (mode.c_lflag & ECHO) != 0 ? 1 : 0;
}

// A signal raised during the read: a caught one finds echo restored when it
// reaches the handler it had before; an ignored one stays ignored, and echo
// stays off for the rest of the read.
TEST_F(ConsoleTest, ASignalDuringTheReadMeetsItsOldDisposition) {
  echoFdForOldHandler = slave_;
  struct sigaction record{}, ignore{}, savedTerm{}, savedHup{};
  record.sa_handler = RecordEcho;
  sigemptyset(&record.sa_mask);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &record, &savedTerm), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &savedHup), 0);

  bool echoAfterIgnored = true;
  base::Error err = WithoutEcho(slave_, [&]() -> base::Error {
    ::raise(SIGHUP);
    echoAfterIgnored = EchoOn(slave_);
    ::raise(SIGTERM);
    return {};
  });
  struct sigaction hupAfter{};
  ::sigaction(SIGHUP, nullptr, &hupAfter);
  ::sigaction(SIGTERM, &savedTerm, nullptr);
  ::sigaction(SIGHUP, &savedHup, nullptr);

  EXPECT_FALSE(err);
  EXPECT_FALSE(echoAfterIgnored);
  EXPECT_EQ(echoSeenByOldHandler, 1);
  EXPECT_EQ(hupAfter.sa_handler, SIG_IGN);
  EXPECT_TRUE(EchoOn(slave_));
}

TEST_F(ConsoleTest, ANonTerminalIsRefusedBeforeReading) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  bool ran = false;
  base::Error err = WithoutEcho(pipeFds[0], [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_EQ(ErrnoOf(err), ENOTTY);
  EXPECT_FALSE(ran);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(ConsoleTest, TheTitleEscapeGoesOnlyToATerminal) {
  SetConsoleTitle(slave_, "Telvora Companion");
  SetConsoleTitle(slave_, "bad\x07title");  // a control character: nothing
  char buf[64];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "\x1b]0;Telvora Companion\x07");
}

TEST(ExecutablePathTest, NamesThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error();
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*path, std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace
}  // namespace platform
