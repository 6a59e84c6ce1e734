// The account browser against a real OpenID Connect issuer
// (tools/account-issuer, npm oidc-provider on 127.0.0.1): the account
// client's own authorization URL passes the check and reaches a recording
// xdg-open first on PATH, which follows it with curl to the client's
// loopback callback, so the sign-in completes. And through the system's
// xdg-open without a desktop, which runs $BROWSER itself and ends only with
// it: a browser that stays open and then fails does not hold the sign-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "companion/accountsignin/account_fakes_testing.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/accountsignin/client.h"
#include "companion/guilauncher/launcher.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace guilauncher {
namespace {

namespace fs = std::filesystem;
namespace ast = accountsignin::testing;

// An account client of `issuer`, trusting the test CA only.
std::shared_ptr<accountsignin::Client> NewClientOf(const std::string& issuer) {
  accountsignin::clientSettings s;
  s.profile.issuer = issuer;
  s.time = std::make_shared<ast::SettableTimeSource>();
  s.https.systemRoots = false;
  std::string der = ast::ReadTestFile("ca.der");
  s.https.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
  s.store = std::make_shared<ast::MemoryCredentialStore>();
  return ASSERT_VALUE(accountsignin::Client::make(std::move(s)));
}

class AccountBrowserAgainstIssuer : public ast::IssuerTest {
 protected:
  void SetUp() override {
    IssuerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directory(scratch_.path() + "/bin");
    record_ = scratch_.path() + "/opened";
    const std::string script = scratch_.path() + "/bin/xdg-open";
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record_ << "'\n"
        << "exec /usr/bin/curl -sS -L -o /dev/null -c '" << scratch_.path() << "/jar' -b '"
        << scratch_.path() << "/jar' --cacert '" << ast::TestDataPath("ca.pem") << "' \"$1\"\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (scratch_.path() + "/bin:" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    if (!oldPath_.empty()) ::setenv("PATH", oldPath_.c_str(), 1);
  }

  std::string Opened() const {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  platform::ScratchDir scratch_;
  std::string record_;
  std::string oldPath_;
};

TEST_F(AccountBrowserAgainstIssuer, TheClientsAuthorizationURLSignsIn) {
  auto client = NewClientOf(Issuer());
  base::Error err = client->Login(base::Context::Background(), [](const std::string& url) {
    EXPECT_TRUE(validAccountBrowserURL(url)) << url;
    return OpenAccountBrowser(url);
  });
  ASSERT_FALSE(err) << err.Message() << "\n" << issuer_.output();
  std::string opened = Opened();
  ASSERT_TRUE(opened.ends_with("\n"));
  opened.pop_back();
  EXPECT_EQ(opened.find('\n'), std::string::npos) << "one opener call with one argument";
  EXPECT_TRUE(opened.starts_with(Issuer())) << opened;
  EXPECT_TRUE(client->validatedAccountTokens(base::Context::Background()));
}

}  // namespace
}  // namespace guilauncher

namespace guilauncher {
namespace {

// The system's xdg-open in a session without a desktop, with $BROWSER the
// slow browser of testdata.
class SlowBrowserAgainstIssuer : public ast::IssuerTest {
 protected:
  void SetUp() override {
    IssuerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::access("/usr/bin/xdg-open", X_OK), 0) << "xdg-open (xdg-utils) is missing";
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "MATE_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS", "BROWSER",
                             "QS_SLOW_BROWSER_PID", "QS_SLOW_BROWSER_JAR", "QS_SLOW_BROWSER_CA"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    pidFile_ = scratch_.path() + "/browser.pid";
    ::setenv("BROWSER",
             (std::string(QS_SOURCE_ROOT) + "/companion/guilauncher/testdata/slow-browser").c_str(),
             1);
    ::setenv("QS_SLOW_BROWSER_PID", pidFile_.c_str(), 1);
    ::setenv("QS_SLOW_BROWSER_JAR", (scratch_.path() + "/jar").c_str(), 1);
    ::setenv("QS_SLOW_BROWSER_CA", ast::TestDataPath("ca.pem").c_str(), 1);
  }
  void TearDown() override {
    // The browser still sleeps: its group (xdg-open's own) is ended.
    std::ifstream in(pidFile_);
    pid_t pid = 0;
    if (in >> pid && pid > 0) {
      const pid_t group = ::getpgid(pid);
      if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    }
    for (const char* name :
         {"BROWSER", "QS_SLOW_BROWSER_PID", "QS_SLOW_BROWSER_JAR", "QS_SLOW_BROWSER_CA"})
      ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  platform::ScratchDir scratch_;
  std::string pidFile_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(SlowBrowserAgainstIssuer, TheSignInCompletesWhileTheBrowserStaysOpen) {
  auto client = NewClientOf(Issuer());
  // Returns once the loopback callback has delivered the code and the tokens
  // are exchanged; the opener's call returned before.
  base::Error err = client->Login(base::Context::Background(),
                                  [](const std::string& url) { return OpenAccountBrowser(url); });
  ASSERT_FALSE(err) << err.Message() << "\n" << issuer_.output();
  EXPECT_TRUE(client->validatedAccountTokens(base::Context::Background()));
  // The browser ran in a process group of its own (while it still runs).
  std::ifstream in(pidFile_);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid) << "the browser did not start";
  const pid_t group = ::getpgid(pid);
  if (group > 0) {
    EXPECT_NE(group, ::getpgrp());
  }
}

}  // namespace
}  // namespace guilauncher
