#include "companion/guilauncher/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace guilauncher {
namespace {

namespace fs = std::filesystem;

const std::string kGoodURL =
    "https://issuer.example:8443/"
    "authorize?client_id=qs&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb"
    "&response_type=code&scope=openid+offline_access&state=s1&nonce=n1&code_challenge=c1"
    "&code_challenge_method=S256&dpop_jkt=j1";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary directory with a recording "xdg-open" first on PATH: each call
// writes its arguments, one per line, into a named pipe that the test reads,
// so the test waits for the opener that the call started and returned from.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "guilauncher-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "bin");
    record_ = dir_ / "opened";
    ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
    std::ofstream script(dir_ / "bin" / "xdg-open");
    script << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
           << record_.string() << "'\nexit ${XDG_OPEN_EXIT:-0}\n";
    script.close();
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("XDG_OPEN_EXIT");
    fs::remove_all(dir_);
  }
  // The arguments of the next opener started.
  std::string opened() const { return readFile(record_); }

  fs::path dir_;
  fs::path record_;
  std::string oldPath_;
};

TEST_F(LauncherTest, WritesPrivateEscapedLauncher) {
  fs::path runDir = dir_ / "root" / "run";
  auto path =
      WriteLauncher(runDir.string(), "http://127.0.0.1:4711/start?a=1&b='x'", "Dev \"page\" <1>");
  ASSERT_TRUE(path) << path.error().Message();
  fs::path p(*path);
  EXPECT_EQ(p.parent_path(), runDir);
  std::string name = p.filename().string();
  ASSERT_EQ(name.size(), std::string("open-ui-").size() + 32 + std::string(".html").size());
  EXPECT_TRUE(name.starts_with("open-ui-") && name.ends_with(".html"));
  for (char c : name.substr(8, 32)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << name;

  EXPECT_EQ(readFile(p),
            "<!doctype html><meta charset=\"utf-8\">"
            "<meta name=\"referrer\" content=\"no-referrer\">"
            "<meta http-equiv=\"refresh\" "
            "content=\"0;url=http://127.0.0.1:4711/start?a=1&amp;b=&#39;x&#39;\">"
            "<title>Opening Dev &#34;page&#34; &lt;1&gt;</title>"
            "<p>Opening Dev &#34;page&#34; &lt;1&gt; locally...</p>");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(runDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto second = WriteLauncher(runDir.string(), "http://[::1]:4711/", "Dev page");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*second, *path);
}

TEST_F(LauncherTest, WideDirectoryIsSetTo0700) {
  fs::path runDir = dir_ / "run";
  fs::create_directory(runDir);
  fs::permissions(runDir, fs::perms::all);
  ASSERT_TRUE(WriteLauncher(runDir.string(), "http://127.0.0.1:5/x", "t"));
  struct stat st{};
  ASSERT_EQ(::stat(runDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(LauncherTest, RefusesBadArguments) {
  struct Case {
    std::string directory, url, title;
  };
  const Case cases[] = {
      {"run", "http://localhost:5/x", "t"},
      {"run", "http://127.0.0.1/x", "t"},
      {"run", "https://127.0.0.1:5/x", "t"},
      {"run", "http://[::1]/x", "t"},
      {"run", "http://127.0.0.2:5/x", "t"},
      // The prefix alone would let these name another host or no port.
      {"run", "http://127.0.0.1:5@evil.example/", "t"},
      {"run", "http://[::1]:80.evil.example/", "t"},
      {"run", "http://127.0.0.1:/x", "t"},
      {" \t", "http://127.0.0.1:5/x", "t"},
      {"run", "http://127.0.0.1:5/x", "  "},
  };
  for (const Case& c : cases) {
    std::string directory = c.directory == "run" ? (dir_ / "run").string() : c.directory;
    auto got = WriteLauncher(directory, c.url, c.title);
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(base::Is(got.error(), ErrLauncherRejected)) << got.error().Message();
  }
  EXPECT_FALSE(fs::exists(dir_ / "run"));
}

TEST_F(LauncherTest, OpenLauncherHandsThePathToTheOpener) {
  auto path = WriteLauncher((dir_ / "run").string(), "http://127.0.0.1:5/x", "t");
  ASSERT_TRUE(path);
  EXPECT_FALSE(OpenLauncher(*path));
  EXPECT_EQ(opened(), *path + "\n");

  // A target that would read as an option never reaches the opener: the next
  // opener started is the next call's.
  EXPECT_TRUE(OpenLauncher("--help"));
  // How the opener ends is not the call's answer: it may run the browser
  // itself and end with it.
  ::setenv("XDG_OPEN_EXIT", "3", 1);
  EXPECT_FALSE(OpenLauncher(*path));
  EXPECT_EQ(opened(), *path + "\n");

  // An opener that cannot be started is the failure.
  ::setenv("PATH", (dir_ / "run").c_str(), 1);
  base::Error err = OpenLauncher(*path);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("open local GUI launcher: ")) << err.Message();
}

TEST_F(LauncherTest, AcceptedAccountURLIsOpenedAsOneArgument) {
  EXPECT_TRUE(validAccountBrowserURL(kGoodURL));
  EXPECT_TRUE(validAccountBrowserURL("HTTPS" + kGoodURL.substr(5)));
  EXPECT_FALSE(OpenAccountBrowser(kGoodURL));
  EXPECT_EQ(opened(), kGoodURL + "\n");

  ::setenv("XDG_OPEN_EXIT", "1", 1);
  EXPECT_FALSE(OpenAccountBrowser(kGoodURL));
  EXPECT_EQ(opened(), kGoodURL + "\n");

  ::setenv("PATH", (dir_ / "missing").c_str(), 1);
  EXPECT_TRUE(base::Is(OpenAccountBrowser(kGoodURL), ErrAccountBrowserUnavailable));
}

std::string replaced(std::string url, std::string_view from, std::string_view to) {
  auto at = url.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return url.replace(at, from.size(), to);
}

TEST_F(LauncherTest, RefusedAccountURLsStartNoOpener) {
  const std::string longURL = kGoodURL + "&x=" + std::string(16384, 'a');
  std::string atLimit =
      replaced(kGoodURL, "state=s1", "state=s1" + std::string(16384 - kGoodURL.size(), 'a'));
  ASSERT_EQ(atLimit.size(), 16384u);
  EXPECT_TRUE(validAccountBrowserURL(atLimit));
  std::string overLimit =
      replaced(kGoodURL, "state=s1", "state=s1" + std::string(16385 - kGoodURL.size(), 'a'));
  ASSERT_EQ(overLimit.size(), 16385u);

  const std::string cases[] = {
      kGoodURL + "&prompt=login",
      kGoodURL + "&state=s2",
      replaced(kGoodURL, "nonce=n1", "nonce="),
      replaced(kGoodURL, "nonce=n1", "nonce"),
      replaced(kGoodURL, "&dpop_jkt=j1", ""),
      replaced(kGoodURL, "S256", "plain"),
      replaced(kGoodURL, "response_type=code", "response_type=token"),
      replaced(kGoodURL, "https:", "http:"),
      replaced(kGoodURL, "https://", "https://user@"),
      replaced(kGoodURL, "https://", "https://user:pw@"),
      kGoodURL + "#frag",
      kGoodURL + "#",
      overLimit,
      longURL,
      replaced(kGoodURL, "issuer.example:8443", ""),
      replaced(kGoodURL, "issuer.example:8443", "issuer.example:84x3"),
      replaced(kGoodURL, "https://", "https:"),
      replaced(kGoodURL, "state=s1", "state=s%2"),
      replaced(kGoodURL, "state=s1", "state=s;1"),
      replaced(kGoodURL, "state=s1", "state=s 1"),
      "https://issuer.example/authorize",
      "",
  };
  for (const std::string& url : cases) {
    EXPECT_FALSE(validAccountBrowserURL(url)) << url.substr(0, 200);
    EXPECT_TRUE(base::Is(OpenAccountBrowser(url), ErrAccountBrowserURLRejected))
        << url.substr(0, 200);
  }
  // None reached the opener: the next one started is this.
  EXPECT_FALSE(OpenAccountBrowser(kGoodURL));
  EXPECT_EQ(opened(), kGoodURL + "\n");
}

}  // namespace
}  // namespace guilauncher
