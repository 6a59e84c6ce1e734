// Shared by the developer page's tests: the system's curl, one request at a
// time, and the page served in this process with scripted sessions.
#pragma once

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/manual_clock.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_developer_page_sessions.h"
#include "testkit/spawned_program.h"

namespace companiongui {
namespace developer_page_test {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything a spawned program writes on its standard output, then its status.
inline std::pair<std::string, int> RunToEnd(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env = {}) {
  testkit::SpawnedProgram p(argv, env);
  std::string out;
  if (!p.started()) return {out, -1};
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(p.stdoutFd(), chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  const int status = p.Wait(std::chrono::seconds(60));
  if (status != 0) out += "\nstderr: " + p.errors();
  return {out, status};
}

struct HTTPAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return {};
  }
};

// The system's curl, one request.
inline HTTPAnswer Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [out, status] = RunToEnd(argv);
  HTTPAnswer a;
  a.raw = out;
  if (status != 0) return a;
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::istringstream head(out.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) a.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
  }
  a.body = out.substr(end + 4);
  return a;
}

// The four headers every answer carries.
inline void ExpectCommonHeaders(const HTTPAnswer& a, std::string_view referrer = "same-origin") {
  EXPECT_EQ(a.Header("Cache-Control"), "no-store") << a.raw;
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << a.raw;
  EXPECT_EQ(a.Header("Referrer-Policy"), referrer) << a.raw;
  EXPECT_EQ(a.Header("X-Frame-Options"), "DENY") << a.raw;
}

inline std::string LauncherURL(const std::string& launcher) {
  std::smatch m;
  std::string text = ReadFile(launcher);
  if (!std::regex_search(text, m, std::regex("url=(http://[^\"]+)\""))) return {};
  return m[1];
}

inline std::string JSONText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The page served in this process with scripted sessions.
class DeveloperPageTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
  void TearDown() override {
    product_->Release();  // a test that failed while a decision was held
    Stop();
  }

  std::string Root() const { return scratch_ / "package"; }

  void Start(bool manifest) {
    std::filesystem::create_directories(Root());
    companionGUI::environment env;
    env.root = Root();
    if (manifest) env.manifest = Root() + "/QS_NATIVE_RUNTIME.json";
    env.defaultRelay = "relay.example:443";
    env.startProduct = startProduct_ ? startProduct_ : product_->Starter();
    env.open = open_;
    env.clock = clock_;
    env.validateCurl = [](std::string_view, std::string_view, std::string_view) {
      return base::Error();
    };
    env.startCurl =
        [this](const guiModeStart&) -> base::Result<std::shared_ptr<guiProductCurlSession>> {
      ++curlStarts_;
      return std::shared_ptr<guiProductCurlSession>(curl_);
    };
    env.startTemporary =
        [this](const guiModeStart&) -> base::Result<std::shared_ptr<guiTemporarySession>> {
      return std::shared_ptr<guiTemporarySession>(temporary_);
    };
    std::promise<std::string> launcher;
    auto written = launcher.get_future();
    env.openLauncher = [&launcher](std::string_view path) {
      launcher.set_value(std::string(path));
      return base::Error();
    };
    page_ = std::make_unique<companionGUI>(std::move(env));
    serving_ =
        std::jthread([this] { served_ = page_->serve("127.0.0.1:0", false, interrupt_.ctx); });
    launcher_ = written.get();
    url_ = LauncherURL(launcher_);
    base_ = url_.substr(0, url_.find("/bootstrap/"));
  }

  void Stop() {
    interrupt_.cancel();
    if (serving_.joinable()) serving_.join();
  }

  // The bootstrap with curl: the cookie and the page's CSRF token.
  void Bootstrap() {
    HTTPAnswer a = Curl({url_});
    ASSERT_EQ(a.status, 200) << a.raw;
    std::smatch m;
    const std::string setCookie = a.Header("Set-Cookie");
    ASSERT_TRUE(std::regex_search(setCookie, m, std::regex("^qs_companion=([A-Za-z0-9_-]{43}); ")))
        << setCookie;
    cookie_ = m[1];
    HTTPAnswer page = Get("/");
    ASSERT_EQ(page.status, 200) << page.raw;
    ExpectCommonHeaders(page);
    EXPECT_EQ(page.Header("Content-Security-Policy"), kDeveloperPageCSP);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    ASSERT_TRUE(
        std::regex_search(page.body, m, std::regex("name=\"csrf\" value=\"([A-Za-z0-9_-]{32})\"")));
    csrf_ = m[1];
  }

  HTTPAnswer Get(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Cookie: qs_companion=" + cookie_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base_ + path);
    return Curl(args);
  }

  HTTPAnswer Post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields,
                  bool withCSRF = true, std::vector<std::string> extra = {"-H", "ORIGIN"}) {
    std::vector<std::string> args = {"-H", "Cookie: qs_companion=" + cookie_};
    for (auto& e : extra) {
      if (e == "ORIGIN") e = "Origin: " + base_;
      args.push_back(e);
    }
    if (withCSRF) fields.emplace_back("csrf", csrf_);
    for (const auto& [k, v] : fields) args.insert(args.end(), {"--data-urlencode", k + "=" + v});
    if (fields.empty()) args.insert(args.end(), {"--data", ""});
    args.push_back(base_ + path);
    return Curl(args);
  }

  // A GET "/" with the cookie, for a connection of the test's own.
  std::string PageRequest() const {
    const std::string host = base_.substr(std::string_view("http://").size());
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\nCookie: qs_companion=" + cookie_ + "\r\n\r\n";
  }

  // A browser's steps that open the launcher and unlock the page (without
  // the list's brackets).
  std::string UnlockSteps() const {
    return "{\"goto\":" + JSONText("file://" + launcher_) +
           "},{\"waitText\":\"Vault passphrase\"}," +
           "{\"fill\":\"input[name=realm]\",\"value\":\"test.realm\"}," +
           "{\"fill\":\"input[name=passphrase]\",\"value\":" + JSONText(kPassphrase) + "}," +
           "{\"click\":\"form[action='/unlock'] button\"}";
  }

  HTTPAnswer Unlock(std::string exitPolicy = "wait") {
    return Post("/unlock", {{"realm", "test.realm"},
                            {"display_name", "Workbench"},
                            {"passphrase", std::string(kPassphrase)},
                            {"connection_exit_policy", exitPolicy}});
  }

  platform::ScratchDir scratch_;
  std::shared_ptr<testkit::FakeGUIProductSession> product_ =
      std::make_shared<testkit::FakeGUIProductSession>();
  // When set, the page starts this product session instead of product_.
  startGUIProductSessionFunc startProduct_;
  std::shared_ptr<testkit::FakeGUICurlSession> curl_ =
      std::make_shared<testkit::FakeGUICurlSession>();
  std::shared_ptr<testkit::FakeGUITemporarySession> temporary_ =
      std::make_shared<testkit::FakeGUITemporarySession>();
  std::atomic<int> curlStarts_{0};
  // The package open; empty: the real one beside the program.
  std::function<base::Result<std::unique_ptr<commandbase::runningCompanion>>(
      std::string_view, commandbase::localCompanionOptions)>
      open_;
  // The page's clock; null: the system's.
  base::ManualContinuousClock manualClock_;
  base::ContinuousClock* clock_ = nullptr;
  base::CancelableContext interrupt_ = base::WithCancel({});
  std::unique_ptr<companionGUI> page_;
  std::jthread serving_;
  base::Error served_;
  std::string launcher_, url_, base_, cookie_, csrf_;
};

}  // namespace developer_page_test
}  // namespace companiongui
