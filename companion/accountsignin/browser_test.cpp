#include "companion/accountsignin/browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/sync.h"
#include "companion/accountsignin/browser_testing.h"
#include "testkit/error_assert.h"

namespace accountsignin {
namespace {

const std::string kAuth = "https://issuer.example.test/realms/telvora-stage/protocol/openid-connect/auth";

// Long enough for any opener that exits to be seen exiting; a guard against
// a hang, never a measure.
constexpr auto kPatient = std::chrono::minutes(5);
// How long a call that should return at once may take before it counts as hung.
constexpr auto kHangGuard = std::chrono::minutes(1);

base::Error OpenPatiently(const std::string& url, const std::string& program) {
  return browser_testing::openSystemBrowserWithin(kAuth, url, program, kPatient);
}

// This process's children that have exited and are not yet reaped.
std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> zombies;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && state == 'Z' && ppid == ::getpid())
      zombies.push_back(pid_t(std::stoi(name)));
  }
  return zombies;
}

// An opener that writes its argument count and arguments, one per line.
class RecordingOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/browser-opener-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    program_ = dir_ + "/opener";
    std::ofstream(program_) << "#!/bin/sh\necho $# > \"" << dir_ << "/args\"\nfor a in \"$@\"; do echo \"$a\" >> \""
                            << dir_ << "/args\"; done\n";
    ::chmod(program_.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Args() const {
    std::ifstream in(dir_ + "/args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, program_;
};

TEST_F(RecordingOpener, TheURLIsOneArgumentAndNoShellReadsIt) {
  const std::string url = kAuth + "?state=$(touch%20" + dir_ + "/pwned);x=`id`&y=a|b";
  ASSERT_TRUE(OpenPatiently(url, program_).ok());
  EXPECT_EQ(Args(), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
}

TEST_F(RecordingOpener, RefusesEveryURLThatIsNotTheAuthorizationEndpointsAndStartsNothing) {
  const std::string refused[] = {
      "--help",
      "-a " + kAuth + "?x=1",
      kAuth,                               // no query at all
      kAuth + "x?state=1",                 // a longer path
      "https://other.example.test/realms/telvora-stage/protocol/openid-connect/auth?x=1",
      "file:///etc/passwd",
      kAuth + "?x=1 --new-window",
      kAuth + "?x=1\n--help",
  };
  for (const std::string& url : refused) {
    EXPECT_TRUE(testkit::IsError(openSystemBrowser(kAuth, url, program_), ErrAuthenticationRejected)) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/args"));
}

TEST(BrowserOpener, AnOpenerThatCannotStartOrFailsIsUnavailable) {
  EXPECT_TRUE(testkit::IsError(openSystemBrowser(kAuth, kAuth + "?x=1", "/nonexistent/opener"),
                               ErrServiceUnavailable));
  EXPECT_TRUE(testkit::IsError(OpenPatiently(kAuth + "?x=1", "false"), ErrServiceUnavailable));
}

// Fake openers: one that fails, one that tells its pid through a FIFO and
// then never exits (a browser started directly).
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string testdata = std::string(QS_SOURCE_ROOT) + "/companion/accountsignin/testdata";
    failing_ = testdata + "/opener_fails.sh";
    lingering_ = testdata + "/opener_lingers.sh";
    dir_ = ::testing::TempDir() + "/browser-fake-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    fifo_ = dir_ + "/pid";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Blocks until the lingering opener has written its pid.
  pid_t LingeringPid() {
    std::ifstream in(fifo_);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  std::string failing_, lingering_, dir_, fifo_;
};

TEST_F(FakeOpener, AnOpenerThatFailsIsUnavailableAndIsReaped) {
  EXPECT_TRUE(testkit::IsError(OpenPatiently(kAuth + "?x=1", failing_), ErrServiceUnavailable));
  EXPECT_TRUE(ZombieChildren().empty());
}

TEST_F(FakeOpener, AnOpenerThatNeverExitsCountsAsStartedAndIsReapedOnceItEnds) {
  // The URL carries the FIFO, so the opener finds it; it is a valid query.
  const std::string url = kAuth + "?fifo=" + fifo_;
  base::OneSlot<base::Error> opened;
  std::thread call([&] {
    opened.Offer(browser_testing::openSystemBrowserWithin(kAuth, url, lingering_,
                                                          std::chrono::milliseconds(20)));
  });
  const pid_t pid = LingeringPid();
  ASSERT_GT(pid, 0);
  auto [guard, cancel] = base::WithTimeout(base::Context::Background(), kHangGuard,
                                           base::SystemContinuousClock());
  auto result = opened.Take(guard);
  if (!result) ::kill(pid, SIGKILL);  // the call hangs: free it before failing
  call.join();
  ASSERT_TRUE(result) << "the call waited for an opener that never exits";
  EXPECT_TRUE(result->ok()) << *result;
  EXPECT_EQ(::kill(pid, 0), 0) << "the opener was stopped";

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(browser_testing::awaitOpenerReaped(pid, guard).ok());
  EXPECT_TRUE(ZombieChildren().empty());
  cancel();
}

}  // namespace
}  // namespace accountsignin
