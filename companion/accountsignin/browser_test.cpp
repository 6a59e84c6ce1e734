#include "companion/accountsignin/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/error_assert.h"

namespace accountsignin {
namespace {

const std::string kAuth =
    "https://issuer.example.test/realms/telvora-stage/protocol/openid-connect/auth";

// An opener that writes its argument count and arguments, one per line.
class RecordingOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/browser-opener-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    program_ = dir_ + "/opener";
    std::ofstream(program_) << "#!/bin/sh\necho $# > \"" << dir_
                            << "/args\"\nfor a in \"$@\"; do echo \"$a\" >> \"" << dir_
                            << "/args\"; done\n";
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
  ASSERT_TRUE(openSystemBrowser(kAuth, url, program_).ok());
  EXPECT_EQ(Args(), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
}

TEST_F(RecordingOpener, RefusesEveryURLThatIsNotTheAuthorizationEndpointsAndStartsNothing) {
  const std::string refused[] = {
      "--help",
      "-a " + kAuth + "?x=1",
      kAuth,                // no query at all
      kAuth + "x?state=1",  // a longer path
      "https://other.example.test/realms/telvora-stage/protocol/openid-connect/auth?x=1",
      "file:///etc/passwd",
      kAuth + "?x=1 --new-window",
      kAuth + "?x=1\n--help",
  };
  for (const std::string& url : refused) {
    EXPECT_TRUE(
        testkit::IsError(openSystemBrowser(kAuth, url, program_), ErrAuthenticationRejected))
        << url;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/args"));
}

TEST(BrowserOpener, AnOpenerThatCannotStartOrFailsIsUnavailable) {
  EXPECT_TRUE(testkit::IsError(openSystemBrowser(kAuth, kAuth + "?x=1", "/nonexistent/opener"),
                               ErrServiceUnavailable));
  EXPECT_TRUE(
      testkit::IsError(openSystemBrowser(kAuth, kAuth + "?x=1", "false"), ErrServiceUnavailable));
}

}  // namespace
}  // namespace accountsignin
