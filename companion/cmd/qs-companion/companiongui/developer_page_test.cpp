// The developer page over real loopback HTTP: the system's curl for the
// access checks and the page's states, headless chromium (tools/
// browser-driver) for what a browser does with the launcher, the cookie, the
// forms and the status script, and the built program end to end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_writer.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_developer_page_sessions.h"
#include "testkit/fake_gui_product_connection.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/npm_peer.h"
#include "testkit/silent_clients.h"
#include "testkit/spawned_program.h"

namespace companiongui {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kChromium = "/usr/bin/chromium";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything a spawned program writes on its standard output, then its status.
std::pair<std::string, int> RunToEnd(const std::vector<std::string>& argv,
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
HTTPAnswer Curl(std::vector<std::string> args) {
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
void ExpectCommonHeaders(const HTTPAnswer& a, std::string_view referrer = "same-origin") {
  EXPECT_EQ(a.Header("Cache-Control"), "no-store") << a.raw;
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << a.raw;
  EXPECT_EQ(a.Header("Referrer-Policy"), referrer) << a.raw;
  EXPECT_EQ(a.Header("X-Frame-Options"), "DENY") << a.raw;
}

std::string LauncherURL(const std::string& launcher) {
  std::smatch m;
  std::string text = ReadFile(launcher);
  if (!std::regex_search(text, m, std::regex("url=(http://[^\"]+)\""))) return {};
  return m[1];
}

// Why the browser cannot run here, if it cannot.
std::optional<std::string> MissingBrowser() {
  if (auto missing = testkit::MissingNpmPeer(std::string(QS_SOURCE_ROOT) + "/tools/browser-driver",
                                             "puppeteer-core")) {
    return missing;
  }
  if (::access(std::string(kChromium).c_str(), X_OK) != 0) {
    return "chromium is not installed (scripts/setup.sh installs it)";
  }
  return std::nullopt;
}

#define REQUIRE_BROWSER()                                   \
  do {                                                      \
    if (auto missing = MissingBrowser()) {                  \
      if (testkit::RunningInCI()) GTEST_FAIL() << *missing; \
      GTEST_SKIP() << *missing;                             \
    }                                                       \
  } while (0)

// Runs the browser through `steps` (tools/browser-driver/driver.mjs); its
// report lines and exit status.
std::pair<std::string, int> Browse(const std::string& steps, const std::string& home) {
  return RunToEnd(
      {"/usr/bin/node", std::string(QS_SOURCE_ROOT) + "/tools/browser-driver/driver.mjs", steps},
      {"HOME=" + home, "PATH=/usr/bin:/bin", "QS_CHROMIUM=" + std::string(kChromium)});
}

std::string JSONText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A kept-alive connection of the test's own to the page at `base`
// ("http://127.0.0.1:PORT").
class keptAlive {
 public:
  explicit keptAlive(const std::string& base) {
    const std::size_t colon = base.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(base.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~keptAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Writes `request` and reads its answer whole; the status, 0 on failure.
  int Exchange(const std::string& request) {
    if (fd_ < 0 ||
        ::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return 0;
    std::string in;
    std::size_t end = std::string::npos;
    char chunk[4096];
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return 0;
      in.append(chunk, static_cast<std::size_t>(n));
    }
    std::smatch m;
    const std::string head = in.substr(0, end);
    if (!std::regex_search(head, m, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase)))
      return 0;
    const std::size_t want = end + 4 + std::stoul(m[1]);
    while (in.size() < want) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return 0;
      in.append(chunk, static_cast<std::size_t>(n));
    }
    return in.size() > 12 ? std::stoi(in.substr(9, 3)) : 0;
  }
  // Waits until the page closes the connection (end of stream); false when
  // the bound of a slow machine passed first.
  bool AwaitClosed() {
    pollfd p{fd_, POLLIN, 0};
    char c;
    return fd_ >= 0 && ::poll(&p, 1, 20000) == 1 && ::read(fd_, &c, 1) <= 0;
  }

 private:
  int fd_ = -1;
};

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

TEST_F(DeveloperPageTest, RequestsWithoutTheCookieAreRefused) {
  Start(false);
  for (std::string path : {"/", "/product/status", "/product/status.js"}) {
    HTTPAnswer a = Curl({base_ + path});
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body, "local GUI authorization required\n") << path;
    ExpectCommonHeaders(a);
  }
  cookie_ = std::string(43, 'A');
  HTTPAnswer wrong = Get("/");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "local GUI authorization required\n");
}

TEST_F(DeveloperPageTest, TheBootstrapAnswersOnceWithTheCookieAndASameOriginRefresh) {
  Start(false);
  // A wrong nonce leaves the right one usable.
  HTTPAnswer wrong = Curl({base_ + "/bootstrap/" + std::string(32, 'x')});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "local GUI bootstrap unavailable\n");
  ExpectCommonHeaders(wrong, "no-referrer");
  ASSERT_TRUE(std::filesystem::exists(launcher_));

  HTTPAnswer first = Curl({url_});
  ASSERT_EQ(first.status, 200) << first.raw;
  ExpectCommonHeaders(first, "no-referrer");
  EXPECT_TRUE(std::regex_match(
      first.Header("Set-Cookie"),
      std::regex("qs_companion=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Strict")))
      << first.Header("Set-Cookie");
  EXPECT_NE(first.body.find("<meta http-equiv=\"refresh\" content=\"0;url=/\">"), std::string::npos)
      << first.body;
  EXPECT_EQ(first.Header("Content-Security-Policy"), kDeveloperPageCSP);
  EXPECT_FALSE(std::filesystem::exists(launcher_));
  EXPECT_EQ(page_->launcherPath(), "");

  HTTPAnswer second = Curl({url_});
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body, "local GUI bootstrap unavailable\n");
}

TEST_F(DeveloperPageTest, PostsNeedThePagesOriginAndItsFormToken) {
  Start(false);
  Bootstrap();
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool csrf;
    int status;
    std::string text;
  } cases[] = {
      {"no origin", {}, true, 403, "browser origin rejected\n"},
      {"forged host",
       {"-H", "Host: evil.example:80", "-H", "Origin: http://evil.example:80"},
       true,
       403,
       "browser origin rejected\n"},
      {"other port", {"-H", "Origin: http://127.0.0.1:1"}, true, 403, "browser origin rejected\n"},
      {"no csrf", {"-H", "ORIGIN"}, false, 400, "The local form could not be verified."},
  };
  for (auto& c : cases) {
    HTTPAnswer a = Post("/stop", {}, c.csrf, c.extra);
    EXPECT_EQ(a.status, c.status) << c.name << a.raw;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.name;
    ExpectCommonHeaders(a);
  }
  HTTPAnswer wrong = Post("/stop", {{"csrf", std::string(32, 'A')}}, false);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("The local form could not be verified."), std::string::npos);
  EXPECT_EQ(wrong.Header("Content-Security-Policy"), kDeveloperPageCSP);
  // Nothing was stopped.
  EXPECT_FALSE(page_->stopped().Done());
  HTTPAnswer oversized = Post("/unlock", {{"realm", std::string(70000, 'r')}});
  EXPECT_EQ(oversized.status, 400);
  EXPECT_NE(oversized.body.find("The local form could not be verified."), std::string::npos);
}

TEST_F(DeveloperPageTest, MethodsAndPathsMatchExactly) {
  Start(false);
  Bootstrap();
  for (std::vector<std::string> extra :
       std::vector<std::vector<std::string>>{{"-I"}, {"-X", "PUT"}}) {
    HTTPAnswer a = Get("/", extra);
    EXPECT_EQ(a.status, 404) << a.raw;
    ExpectCommonHeaders(a);
  }
  for (std::string path : {"/product/status/", "//", "/unlock", "/index.html"}) {
    HTTPAnswer a = Get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
  HTTPAnswer post = Post("/stop/", {});
  EXPECT_EQ(post.status, 404);
  HTTPAnswer script = Get("/product/status.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(script.body, developerStatusScript());
  ExpectCommonHeaders(script);
}

TEST_F(DeveloperPageTest, TheStatusAnswerIsSameOriginOnly) {
  Start(true);
  Bootstrap();
  guiProductView view;
  view.Status = "Waiting for <controller>";
  view.CopyText = "copy \"text\"";
  product_->SetView(view);
  ASSERT_EQ(Unlock().status, 303);
  HTTPAnswer a = Get("/product/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      a.body,
      "{\"status\":\"Waiting for \\u003ccontroller\\u003e\",\"error\":\"\",\"copyText\":\"copy "
      "\\\"text\\\"\",\"wormholeCode\":\"\"}\n");
  HTTPAnswer cross = Get("/product/status", {"-H", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "local GUI same-origin request required\n");
}

TEST_F(DeveloperPageTest, WithoutAManifestUnlockStartsNoSessionAndShowsNoModes) {
  Start(false);
  Bootstrap();
  HTTPAnswer empty = Post("/unlock", {{"passphrase", ""}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body.find("A Vault passphrase is required."), std::string::npos);
  HTTPAnswer rule = Post("/unlock", {{"passphrase", "x"}, {"connection_exit_policy", "later"}});
  EXPECT_EQ(rule.status, 400);
  EXPECT_NE(rule.body.find("Choose a valid Companion connection-end rule."), std::string::npos);

  HTTPAnswer unlocked = Unlock();
  ASSERT_EQ(unlocked.status, 303) << unlocked.raw;
  EXPECT_EQ(unlocked.Header("Location"), "/");
  EXPECT_EQ(product_->Starts(), 0);
  HTTPAnswer page = Get("/");
  EXPECT_NE(page.body.find("Companion ID: "), std::string::npos);
  EXPECT_NE(page.body.find("Realm: test.realm"), std::string::npos);
  EXPECT_NE(page.body.find("Keep waiting: off"), std::string::npos);
  for (std::string absent :
       {"id=\"product\"", "id=\"temporary\"", "id=\"curl\"", "id=\"lifecycle\""}) {
    EXPECT_EQ(page.body.find(absent), std::string::npos) << absent;
  }
  HTTPAnswer again = Unlock();
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("The local Companion is already running."), std::string::npos);
  HTTPAnswer temp =
      Post("/temporary/start", {{"route_mode", "relay"}, {"relay_address", "relay.example:443"}});
  EXPECT_EQ(temp.status, 409);
}

TEST_F(DeveloperPageTest, ParkingAndModeStartsExcludeEachOther) {
  Start(true);
  Bootstrap();
  ASSERT_EQ(Unlock("park").status, 303);
  EXPECT_EQ(product_->ExitPolicy(), "park");
  const std::vector<std::pair<std::string, std::string>> curlStart = {
      {"route_mode", "relay"}, {"relay_address", "relay.example:443"}};
  // Parked: no mode starts.
  ASSERT_EQ(Post("/product/park", {}).status, 303);
  HTTPAnswer parked = Post("/curl/start", curlStart);
  EXPECT_EQ(parked.status, 409);
  EXPECT_NE(parked.body.find("A connection mode transition is already active or unavailable."),
            std::string::npos);
  ASSERT_EQ(Post("/product/resume", {}).status, 303);
  // While curl runs, parking is refused.
  ASSERT_EQ(Post("/curl/start", curlStart).status, 303);
  HTTPAnswer park = Post("/product/park", {});
  EXPECT_EQ(park.status, 409);
  EXPECT_NE(park.body.find(
                "Product parking is unavailable while an independent diagnostic mode is active or "
                "changing."),
            std::string::npos);
  HTTPAnswer page = Get("/");
  EXPECT_NE(page.body.find("id=\"curl\""), std::string::npos);
  EXPECT_EQ(page.body.find("id=\"temporary\""), std::string::npos);
  EXPECT_NE(
      page.body.find(
          "An independent diagnostic mode is active. Stop it before parking the Companion; its "
          "connections are not governed by this product rule."),
      std::string::npos);
  EXPECT_EQ(page.body.find("action=\"/product/park\""), std::string::npos);
  EXPECT_EQ(page.body.find("action=\"/product/resume\""), std::string::npos);
  HTTPAnswer second = Post("/temporary/start", curlStart);
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.body.find("A temporary OPAQUE transition is already active or unavailable."),
            std::string::npos);
  HTTPAnswer stopped = Post("/curl/stop", {});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_NE(stopped.body.find("The Curl connection and all issued access were revoked."),
            std::string::npos);
  EXPECT_TRUE(curl_->closed);
  EXPECT_EQ(Post("/curl/stop", {}).status, 409);
}

TEST_F(DeveloperPageTest, TheTemporaryModeEndsTheProductSessionForGood) {
  Start(true);
  Bootstrap();
  ASSERT_EQ(Unlock().status, 303);
  HTTPAnswer invalid =
      Post("/temporary/start", {{"route_mode", "bridge"}, {"relay_address", "r:1"}});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_NE(invalid.body.find("temporary OPAQUE route mode rejected"), std::string::npos)
      << invalid.body;
  ASSERT_EQ(
      Post("/temporary/start", {{"route_mode", "relay"}, {"relay_address", "relay.example:443"}})
          .status,
      303);
  EXPECT_TRUE(product_->Closed());
  HTTPAnswer page = Get("/");
  EXPECT_NE(page.body.find("id=\"temporary\""), std::string::npos);
  EXPECT_EQ(page.body.find("id=\"product\""), std::string::npos);
  HTTPAnswer stopped = Post("/temporary/stop", {});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_NE(stopped.body.find("The temporary OPAQUE session and its credentials were revoked."),
            std::string::npos);
  EXPECT_TRUE(temporary_->closed);
  EXPECT_EQ(Get("/").body.find("id=\"product\""), std::string::npos);
  EXPECT_EQ(product_->Starts(), 1);
  EXPECT_FALSE(page_->stopped().Done());
}

TEST_F(DeveloperPageTest, AProductEndWhileCurlRunsKeepsThePageUntilCurlStops) {
  Start(true);
  Bootstrap();
  ASSERT_EQ(Unlock("end").status, 303);
  ASSERT_EQ(
      Post("/curl/start", {{"route_mode", "relay"}, {"relay_address", "relay.example:443"}}).status,
      303);
  product_->EndByExitRule();
  EXPECT_FALSE(page_->stopped().Done());
  EXPECT_EQ(Get("/").body.find("id=\"product\""), std::string::npos);
  ASSERT_EQ(Post("/curl/stop", {}).status, 200);
  serving_.join();  // the page's stop, not the interrupt, ended it
  EXPECT_TRUE(page_->stopped().Done());
  EXPECT_FALSE(served_) << served_.Message();
}

TEST_F(DeveloperPageTest, StopClosesTheCompanionAndEndsThePage) {
  Start(false);
  Bootstrap();
  ASSERT_EQ(Unlock().status, 303);
  HTTPAnswer a = Post("/stop", {});
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("Telvora Companion stopped locally."), std::string::npos);
  serving_.join();
  EXPECT_FALSE(served_) << served_.Message();
  EXPECT_FALSE(std::filesystem::exists(launcher_));
}

// Stop answers first and closes stop 150 ms later, on the page's clock; a
// second press meanwhile answers the same and neither postpones nor repeats
// the first one's stop.
TEST_F(DeveloperPageTest, StopPressedTwiceEndsThePageOnce150msAfterTheAnswer) {
  clock_ = &manualClock_;
  Start(true);
  Bootstrap();
  ASSERT_EQ(Unlock().status, 303);
  const base::ContinuousTime pressed = manualClock_.Now();
  const auto between = std::chrono::milliseconds(100);
  for (int press = 0; press < 2; ++press) {
    HTTPAnswer a = Post("/stop", {});
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_NE(a.body.find("Telvora Companion stopped locally."), std::string::npos);
    if (press == 0) {
      ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(
          manualClock_.Timers(), pressed + kDeveloperPageStopDelay, std::chrono::seconds(30)));
      manualClock_.Advance(between);
    }
  }
  manualClock_.Advance(kDeveloperPageStopDelay - between - std::chrono::milliseconds(1));
  EXPECT_FALSE(page_->stopped().Done());
  manualClock_.Advance(std::chrono::milliseconds(1));
  const bool inTime = page_->stopped().Done();
  EXPECT_TRUE(inTime) << "the second press postponed the stop";
  // A postponed stop still ends the page.
  if (!inTime) manualClock_.Advance(between);
  serving_.join();
  EXPECT_FALSE(served_) << served_.Message();
  EXPECT_TRUE(product_->Closed());
}

// A failed close answers 500 and ends the page at once.
TEST_F(DeveloperPageTest, AStopWhoseCloseFailsEndsThePageAtOnce) {
  clock_ = &manualClock_;
  Start(true);
  Bootstrap();
  ASSERT_EQ(Unlock().status, 303);
  product_->SetCloseError(base::Error::Fixed("product session close failed"));
  HTTPAnswer a = Post("/stop", {});
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_NE(
      a.body.find(
          "Der einmalige Companion-Speicher konnte nicht sicher vorbereitet oder beendet werden."),
      std::string::npos)
      << a.body;
  serving_.join();
  EXPECT_TRUE(page_->stopped().Done());
  EXPECT_EQ(
      served_.Message(),
      "Der einmalige Companion-Speicher konnte nicht sicher vorbereitet oder beendet werden.");
}

TEST_F(DeveloperPageTest, ALauncherRemovedByHandIsNoErrorAtTheEnd) {
  Start(false);
  ASSERT_TRUE(std::filesystem::remove(launcher_));
  Stop();
  EXPECT_FALSE(served_) << served_.Message();
}

// Connections that send nothing, held open and reopened each time the page
// closes one, never keep the browser out: at the cap the one that has waited
// longest gives way, never the newcomer.
TEST_F(DeveloperPageTest, SilentConnectionsNeverKeepTheBrowserOut) {
  Start(false);
  Bootstrap();
  const std::string host = base_.substr(std::string_view("http://").size());
  for (std::size_t silent :
       {std::size_t(1), kDeveloperPageConnections - 1, kDeveloperPageConnections,
        kDeveloperPageConnections + 1, 4 * kDeveloperPageConnections}) {
    SCOPED_TRACE(silent);
    testkit::SilentClients crowd(host, silent);
    ASSERT_TRUE(crowd.Connected());
    HTTPAnswer page = Get("/");
    EXPECT_EQ(page.status, 200) << page.raw;
  }
}

// The curl guide carries a bearer secret and the temporary session's guide its
// LAN password: neither the session's view nor the page built from it leaves a
// copy in freed memory.
TEST_F(DeveloperPageTest, ThePageLeavesNoCopyOfAGuide) {
  const std::string marker = "QS-GUIDE-SECRET-7f3a9c";
  // Large, and with characters to escape: the page's buffer grows several times.
  std::string guide;
  for (int i = 0; i < 2000; ++i) guide += marker + " 'a' & \"b\" <c>\n";
  Start(true);
  Bootstrap();
  ASSERT_EQ(Unlock().status, 303);
  // The curl session's page first, then the temporary session's, which ends
  // the product and curl sessions.
  for (const std::string mode : {"curl", "temporary"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Post("/" + mode + "/start",
                   {{"route_mode", "relay"}, {"relay_address", "relay.example:443"}})
                  .status,
              303);
    if (mode == "curl") {
      guiProductCurlView curl;
      curl.CopyText = guide;
      curl_->SetView(curl);
    } else {
      temporary_->SetCopyText(guide);
    }
    {
      HTTPAnswer page = Get("/");
      ASSERT_EQ(page.status, 200) << page.raw.substr(0, 200);
      ASSERT_NE(page.body.find(marker + " &#39;a&#39; &amp; &#34;b&#34; &lt;c&gt;"),
                std::string::npos);
    }
    testkit::FreedMemoryWatch watch(base::AsBytes(marker));
    // The answer goes to curl's own memory, not the test's.
    auto [code, status] = RunToEnd({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                    "-H", "Cookie: qs_companion=" + cookie_, base_ + "/"});
    watch.Stop();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, "200");
    EXPECT_EQ(watch.Unwiped(), 0u);
    if (mode == "curl") {
      ASSERT_EQ(Post("/curl/stop", {}).status, 200);
    }
  }
}

// The page's end drains on the page's clock: the limit passes only when the
// test moves it, however slow the machine.
TEST_F(DeveloperPageTest, ThePagesEndAnswersARequestInFlightAndClosesIdleConnections) {
  clock_ = &manualClock_;
  Start(true);
  Bootstrap();
  ASSERT_EQ(Unlock().status, 303);
  keptAlive idle(base_);
  ASSERT_EQ(idle.Exchange(PageRequest()), 200);
  product_->Hold();
  auto join = std::async(std::launch::async, [this] {
    return Post("/product/join", {{"decision_token", "token"}, {"decision", "JOIN"}});
  });
  product_->AwaitHeld();
  interrupt_.cancel();
  // The end closes the connection that waits for a request at once ...
  EXPECT_TRUE(idle.AwaitClosed());
  // ... and the request being answered still gets its answer within the
  // limit.
  manualClock_.Advance(kDeveloperPageDrain - std::chrono::milliseconds(1));
  product_->Release();
  HTTPAnswer answered = join.get();
  EXPECT_EQ(answered.status, 303) << answered.raw;
  Stop();
  EXPECT_FALSE(served_) << served_.Message();
}

TEST_F(DeveloperPageTest, ThePagesEndCutsARequestStillUnansweredAfterThreeSeconds) {
  clock_ = &manualClock_;
  Start(true);
  Bootstrap();
  ASSERT_EQ(Unlock().status, 303);
  keptAlive idle(base_);
  ASSERT_EQ(idle.Exchange(PageRequest()), 200);
  product_->Hold();
  auto join = std::async(std::launch::async, [this] {
    return Post("/product/join", {{"decision_token", "token"}, {"decision", "JOIN"}});
  });
  product_->AwaitHeld();
  interrupt_.cancel();
  // The idle connection closed: the drain and its limit have begun.
  ASSERT_TRUE(idle.AwaitClosed());
  manualClock_.Advance(kDeveloperPageDrain);
  // The held request loses its connection without an answer.
  HTTPAnswer cut = join.get();
  EXPECT_EQ(cut.status, 0) << cut.raw;
  product_->Release();
  Stop();
  EXPECT_NE(served_.Message().find("Companion GUI server shutdown timed out"), std::string::npos)
      << served_.Message();
}

// An unlock whose open is still running when the page closes must not leave
// the package open behind the close, nor start a product session.
TEST_F(DeveloperPageTest, AnUnlockThatFinishesAfterTheCloseLeavesNothingOpen) {
  base::Signal opening, release;
  open_ = [&](std::string_view root, commandbase::localCompanionOptions options) {
    auto opened = commandbase::openLocalCompanion(root, std::move(options));
    opening.Notify();
    (void)release.Wait(base::Context::Background());
    return opened;
  };
  Start(true);
  Bootstrap();
  auto unlocking = std::async(std::launch::async, [this] { return Unlock(); });
  ASSERT_FALSE(opening.Wait(base::Context::Background()));
  EXPECT_FALSE(page_->close());
  release.Notify();
  (void)unlocking.get();
  serving_.join();
  EXPECT_TRUE(product_->Starts() == 0 || product_->Closed()) << product_->Starts();
  // The vault's lock is free again: the page holds no open package.
  commandbase::localCompanionOptions options;
  options.passphrase = base::SecretBytes(base::ByteView(
      reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()));
  auto again = commandbase::openLocalCompanion(Root(), std::move(options));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE((*again)->Close());
}

TEST(DeveloperPageListen, ANonLoopbackAddressIsRefusedBeforeAnyFile) {
  platform::ScratchDir scratch;
  companionGUI::environment env;
  env.root = scratch / "package";
  companionGUI page(std::move(env));
  for (std::string listen : {"10.0.0.1:0", "0.0.0.0:0", "[::]:0"}) {
    base::Error err = page.serve(listen, true, base::Context::Background());
    EXPECT_TRUE(base::Is(err, ErrGUILoopback)) << listen << ": " << err.Message();
  }
  EXPECT_FALSE(std::filesystem::exists(scratch / "package"));
  EXPECT_TRUE(companionGUILoopback("127.0.0.2:8080"));
  EXPECT_TRUE(companionGUILoopback("[::1]:1"));
  EXPECT_FALSE(companionGUILoopback("localhost:1"));
}

TEST(DeveloperPageWriter, EveryValueIsEscapedForItsContext) {
  developerPageData d;
  d.CSRF = "\"><script>";
  d.Message = "<b>&'";
  d.Root = "/tmp/<root>";
  d.DefaultRelay = "r\" onfocus=\"x";
  d.Running = true;
  d.HasProduct = true;
  d.Product.JoinPending = true;
  d.Product.JoinDecision = "JOIN";
  d.Product.Agent = "<img src=x>";
  d.Product.CopyText = "</textarea><script>";
  d.Temporary.Enabled = true;
  const std::string page = writeDeveloperPage(d);
  for (std::string_view raw :
       {"<script>", "<b>", "<img", "</textarea><script", "onfocus=\"x", "\"><script"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(page.find("value=\"&#34;&gt;&lt;script&gt;\""), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;&amp;&#39;"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/product/status.js\"></script>"), std::string::npos);
}

// ---- The browser ----------------------------------------------------------

TEST(DeveloperPageProgram, ANonLoopbackListenerEndsTheCommandBeforeAnyFile) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "package";
  std::filesystem::create_directories(root);
  const std::string program = root + "/qs-companion";
  std::filesystem::copy_file(QS_COMPANION_PROGRAM, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  testkit::SpawnedProgram p({program, "developer-web-ui", "--no-open", "--listen", "10.0.0.1:0"},
                            {"HOME=" + std::string(scratch / "home")});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(p.errors(), "qs-companion: Companion GUI must bind to loopback\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(DeveloperPageProgram, ABrowserUnlocksTheBuiltProgramAndStopsIt) {
  REQUIRE_BROWSER();
  platform::ScratchDir scratch;
  const std::string root = scratch / "package";
  std::filesystem::create_directories(root);
  const std::string program = root + "/qs-companion";
  std::filesystem::copy_file(QS_COMPANION_PROGRAM, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  testkit::SpawnedProgram p({program, "developer-web-ui", "--no-open"},
                            {"HOME=" + std::string(scratch / "home"),
                             "XDG_CACHE_HOME=" + std::string(scratch / "cache")});
  ASSERT_TRUE(p.started());
  std::string line;
  char c;
  while (::read(p.stdoutFd(), &c, 1) == 1 && c != '\n') line += c;
  const std::string prefix = "Telvora Companion GUI launcher: ";
  ASSERT_TRUE(line.starts_with(prefix)) << line << p.errors();
  const std::string launcher = line.substr(prefix.size());
  ASSERT_TRUE(std::filesystem::exists(launcher));
  const std::string steps =
      "[{\"goto\":" + JSONText("file://" + launcher) +
      "},{\"waitText\":\"Vault passphrase\"},{\"url\":true}," +
      "{\"fill\":\"input[name=realm]\",\"value\":\"test.realm\"}," +
      "{\"fill\":\"input[name=passphrase]\",\"value\":" + JSONText(kPassphrase) + "}," +
      "{\"click\":\"form[action='/unlock'] button\"},{\"waitText\":\"Companion ID: "
      "\"},{\"body\":true}," +
      "{\"click\":\"form[action='/stop'] button\"},{\"waitText\":\"Telvora Companion stopped "
      "locally.\"}]";
  auto [report, status] = Browse(steps, scratch / "home");
  ASSERT_EQ(status, 0) << report;
  std::smatch m;
  EXPECT_TRUE(
      std::regex_search(report, m, std::regex("\\{\"url\":\"http://127\\.0\\.0\\.1:[0-9]+/\"\\}")))
      << report;
  EXPECT_TRUE(
      std::regex_search(report, std::regex("Companion ID: [1-9][0-9]{2} [0-9]{3} [0-9]{3}")))
      << report;
  EXPECT_NE(report.find("Realm: test.realm"), std::string::npos);
  EXPECT_NE(report.find("Name: Telvora Companion"), std::string::npos);
  // The first start's two checkboxes came checked.
  EXPECT_NE(report.find("Keep waiting: on"), std::string::npos);
  EXPECT_NE(report.find("Two-controller limit: on"), std::string::npos);
  EXPECT_TRUE(std::regex_search(report, std::regex("Fingerprint: [A-Z2-7]{52}"))) << report;
  EXPECT_FALSE(std::filesystem::exists(launcher));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.errors();
}

TEST_F(DeveloperPageTest, ABrowserAnswersTheDecisionsAndFollowsTheStatus) {
  REQUIRE_BROWSER();
  Start(true);
  guiProductView view;
  view.Status = "Preparing a fresh connection";
  view.JoinPending = view.LoginPending = true;
  view.JoinDecision = "JOIN";
  view.DecisionToken = "decision-token-1";
  view.Agent = "Agent One";
  view.SAS = "ABCD1234";
  product_->SetView(view);
  // The first view renders the page; the status script's look sees the next.
  guiProductView later = view;
  later.Status = "Waiting for the controller";
  later.Error = "relay slow";
  product_->SetViewAfter(1, later);
  const std::string steps =
      "[" + UnlockSteps() + "," +
      "{\"waitText\":\"Status: Waiting for the controller \u2014 relay slow\"}," +
      "{\"click\":\"button[value=JOIN]\"},{\"click\":\"button[value=LOGIN]\"}," +
      "{\"deleteCookies\":true},{\"waitText\":\"Local GUI session ended. Open Companion "
      "again.\"}," +
      "{\"evaluate\":\"document.getElementById('product-copy').hidden\"}]";
  auto [report, status] = Browse(steps, scratch_ / "home");
  ASSERT_EQ(status, 0) << report;
  EXPECT_NE(report.find("{\"value\":true}"), std::string::npos) << report;
  // Both forms passed the page's CSRF check (a wrong token answers 400
  // before any answer reaches the session).
  auto joins = product_->Joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].token, "decision-token-1");
  EXPECT_EQ(joins[0].action, "JOIN");
  EXPECT_TRUE(joins[0].receipt);
  auto logins = product_->Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].token, "decision-token-1");
}

// The lifecycle and curl sections as a browser shows them: the unlock
// form's order and default, the park form until a diagnostic mode runs and
// then its warning, a disabled "Prepare another agent" while a guide is on
// offer, and an agent's name as text.
TEST_F(DeveloperPageTest, ABrowserShowsTheLifecycleAndCurlSections) {
  REQUIRE_BROWSER();
  Start(true);
  guiProductCurlView curl;
  curl.CopyText = "ONE-SESSION GUIDE";
  curl.Status = "Local approval required for the Curl agent";
  curl.ConsentPending = true;
  curl.DecisionToken = "curl-token";
  curl.Agent = "<script>alert(1)</script>";
  curl.AgentID = "000004711";
  curl_->SetView(curl);
  const std::string unlockOrder =
      "(() => { const f = document.querySelector(\"form[action='/unlock']\"); const t = "
      "f.textContent;"
      " const a = t.indexOf('After the last authenticated connection ends'),"
      " b = t.indexOf('Incoming Security-Relay'), c = t.indexOf('Vault passphrase');"
      " return 'order ' + (a >= 0 && a < b && b < c) + ' ' +"
      " f.querySelector('select[name=connection_exit_policy]').value; })()";
  const std::string steps =
      "[{\"goto\":" + JSONText("file://" + launcher_) + "},{\"waitText\":\"Vault passphrase\"}," +
      "{\"evaluate\":" + JSONText(unlockOrder) + "}," +
      "{\"fill\":\"input[name=realm]\",\"value\":\"test.realm\"}," +
      "{\"fill\":\"input[name=passphrase]\",\"value\":" + JSONText(kPassphrase) + "}," +
      "{\"click\":\"form[action='/unlock'] button\"},{\"waitText\":\"Connection lifecycle\"}," +
      "{\"evaluate\":\"'park form ' + "
      "!!document.querySelector(\\\"form[action='/product/park']\\\")\"}," +
      "{\"click\":\"form[action='/curl/start'] button\"},{\"waitText\":\"Prepare another "
      "agent\"}," +
      "{\"evaluate\":\"'issue disabled ' + document.querySelector(\\\"form[action='/curl/issue'] "
      "button\\\").disabled\"}," +
      "{\"evaluate\":\"'agent ' + document.querySelector(\\\"form[action='/curl/consent'] "
      "dd\\\").textContent\"}," +
      "{\"evaluate\":\"'scripts ' + document.querySelectorAll('script').length\"}," +
      "{\"waitText\":\"An independent diagnostic mode is active.\"}," +
      "{\"evaluate\":\"'park form ' + "
      "!!document.querySelector(\\\"form[action='/product/park']\\\")\"}]";
  auto [report, status] = Browse(steps, scratch_ / "home");
  ASSERT_EQ(status, 0) << report;
  for (std::string_view seen :
       {"order true wait", "park form true", "issue disabled true",
        "agent <script>alert(1)</script>", "scripts 1", "park form false"}) {
    EXPECT_NE(report.find(seen), std::string::npos) << seen << "\n" << report;
  }
}

TEST_F(DeveloperPageTest, TheStatusScriptReportsAPageThatWentAway) {
  REQUIRE_BROWSER();
  Start(true);
  guiProductView view;
  view.Status = "Preparing a fresh connection";
  view.CopyText = "connection information";
  product_->SetView(view);
  const std::string steps =
      "[" + UnlockSteps() + "," +
      "{\"waitText\":\"Status update unavailable. Check that Companion is still running.\"}," +
      "{\"evaluate\":\"document.getElementById('product-copy').hidden\"}]";
  auto browsing = std::async(std::launch::async, [&] { return Browse(steps, scratch_ / "home"); });
  // The page's view, then two of the script's looks: the page goes away.
  product_->AwaitViews(3);
  Stop();
  auto [report, status] = browsing.get();
  ASSERT_EQ(status, 0) << report;
  // The box the page showed with the copy text is emptied and hidden.
  EXPECT_NE(report.find("{\"value\":true}"), std::string::npos) << report;
}

// A page on another loopback port is the same site, so the browser sends the
// Strict cookie with its form post: only the origin check stops it.
TEST_F(DeveloperPageTest, AFormPostFromAnotherLoopbackPortIsRefused) {
  REQUIRE_BROWSER();
  Start(true);
  guiProductView view;
  view.JoinPending = true;
  view.JoinDecision = "JOIN";
  view.DecisionToken = "decision-token-1";
  product_->SetView(view);
  const std::string site = scratch_ / "site";
  std::filesystem::create_directories(site);
  std::ofstream(site + "/other.html")
      << "<!DOCTYPE html><form method=post action=\"" << base_ << "/product/join\">"
      << "<input type=hidden name=decision_token value=decision-token-1>"
      << "<button id=go name=decision value=JOIN>go</button></form>";
  testkit::SpawnedProgram server({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind",
                                  "127.0.0.1", "--directory", site},
                                 {});
  ASSERT_TRUE(server.started());
  std::string line;
  char c;
  while (::read(server.stdoutFd(), &c, 1) == 1 && c != '\n') line += c;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex("port ([0-9]+)"))) << line;
  const std::string other = "http://127.0.0.1:" + std::string(m[1]) + "/other.html";
  const std::string steps = "[" + UnlockSteps() + ",{\"waitText\":\"Companion ID: \"}," +
                            "{\"goto\":" + JSONText(other) +
                            "},{\"click\":\"#go\"},{\"status\":true},{\"body\":true}]";
  auto [report, status] = Browse(steps, scratch_ / "home");
  server.Stop();
  ASSERT_EQ(status, 0) << report;
  // 403, not 401: the cookie came along.
  EXPECT_NE(report.find("{\"status\":403}"), std::string::npos) << report;
  EXPECT_NE(report.find("browser origin rejected"), std::string::npos) << report;
  EXPECT_TRUE(product_->Joins().empty());
}

// The page over the product GUI session itself, its product connections
// scripted: the Join and Login forms reach the session's confirmations.
class DeveloperPageConfirmationTest : public DeveloperPageTest {
 protected:
  void SetUp() override {
    DeveloperPageTest::SetUp();
    startProduct_ =
        [this](const guiProductStart& start) -> base::Result<std::shared_ptr<guiProductSession>> {
      guiProductSessionParts parts;
      parts.manifest = start.manifest;
      parts.digest = std::string(64, 'c');
      parts.runRoot = connection_->RunRoot();
      parts.verify = []() -> base::Result<nativepackage::VerifiedProductNativePackage> {
        return nativepackage::VerifiedProductNativePackage{};
      };
      parts.connection = connection_;
      auto s = productGUISession::start(std::move(parts), start.exitPolicy, nullptr, nullptr,
                                        start.ended, false);
      if (!s) return base::Fail(s.error());
      session_ = *s;
      return std::shared_ptr<guiProductSession>(*s);
    };
  }
  // The page opened with curl and unlocked; the first attempt's route
  // published.
  void Begin() {
    Start(true);
    ASSERT_NO_FATAL_FAILURE(Bootstrap());
    ASSERT_EQ(Unlock().status, 303);
    run_ = connection_->AwaitRun(1);
    ASSERT_FALSE(run_->Publish().get());
  }
  guiProductView AwaitPending(bool join) {
    return testkit::AwaitProductView(*session_, [join](const guiProductView& v) {
      return join ? v.JoinPending : v.LoginPending;
    });
  }
  HTTPAnswer PostJoin(const std::string& token, const std::string& decision,
                      bool cooperative = false) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"decision_token", token}, {"decision", decision}, {"connection_receipt", "yes"}};
    if (cooperative) fields.emplace_back("cooperative", "yes");
    return Post("/product/join", fields);
  }

  std::shared_ptr<testkit::FakeGUIProductConnection> connection_ =
      std::make_shared<testkit::FakeGUIProductConnection>(
          base::WallTime::FromUnixMillis(1'800'000'000'000));
  std::shared_ptr<productGUISession> session_;
  std::shared_ptr<testkit::ScriptedProductRun> run_;
};

TEST_F(DeveloperPageConfirmationTest, AJoinFormIsVerifiedTakenOnceAndRefusedWhenItDenies) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  auto join = run_->Join(testkit::ScriptedJoinPrompt(*run_));
  const std::string token = AwaitPending(true).DecisionToken;
  // A wrong CSRF value or an oversized body never reaches the session.
  HTTPAnswer forged = Post("/product/join",
                           {{"decision_token", token}, {"decision", "JOIN"}, {"csrf", "x"}}, false);
  EXPECT_EQ(forged.status, 400);
  EXPECT_NE(forged.body.find("The local form could not be verified."), std::string::npos);
  const std::string padding(65537 - std::string("decision_token=&decision=JOIN&csrf=").size() -
                                token.size() - csrf_.size() - std::string("&pad=").size(),
                            'p');
  HTTPAnswer oversized = Post(
      "/product/join", {{"decision_token", token}, {"decision", "JOIN"}, {"pad", padding}}, true);
  EXPECT_EQ(oversized.status, 400) << oversized.raw.substr(0, 200);
  EXPECT_NE(oversized.body.find("The local form could not be verified."), std::string::npos);
  // A Login answer does not take a Join.
  HTTPAnswer login = Post("/product/login", {{"decision_token", token}, {"decision", "LOGIN"}});
  EXPECT_EQ(login.status, 409);
  EXPECT_NE(login.body.find("No matching Login confirmation is pending."), std::string::npos);
  // DENY is delivered, and refuses the Join.
  EXPECT_EQ(PostJoin(token, "DENY").status, 303);
  auto [compared, mechanism, allowed, err] = join.get();
  EXPECT_FALSE(allowed);
  EXPECT_ERROR(err, ErrJoinConfirmationRejected);
  HTTPAnswer again = PostJoin(token, "DENY");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("No matching Join confirmation is pending."), std::string::npos);
}

TEST_F(DeveloperPageConfirmationTest, TheJoinAndLoginFormsAnswerTheirConfirmations) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  struct Case {
    const char* name;
    bool reconciliation, cooperativePrompt;
    const char* decision;
    bool cooperative;
    bool allowed;
  } cases[] = {
      {"spaces around JOIN", false, false, " JOIN ", false, true},
      {"reconcile", true, false, "RECONCILE", false, true},
      {"ticked without a second controller", false, false, "JOIN", true, false},
      {"unticked with a second controller", false, true, "JOIN", false, false},
      {"ticked with a second controller", false, true, "JOIN", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prompt = c.reconciliation ? testkit::ScriptedReconciliationPrompt(*run_)
                                   : testkit::ScriptedJoinPrompt(*run_, c.cooperativePrompt);
    auto join = run_->Join(prompt);
    const guiProductView v = AwaitPending(true);
    EXPECT_EQ(v.JoinDecision, c.reconciliation ? "RECONCILE" : "JOIN");
    EXPECT_EQ(v.Cooperative.Pending, c.cooperativePrompt);
    EXPECT_EQ(PostJoin(v.DecisionToken, c.decision, c.cooperative).status, 303);
    EXPECT_EQ(std::get<2>(join.get()), c.allowed);
    // A reconciliation selects no local access.
    if (c.reconciliation) {
      EXPECT_FALSE(prompt.Access->Select(true, "interactive"));
    }
  }

  auto login = run_->Login(testkit::ScriptedLoginPrompt(*run_));
  const std::string token = AwaitPending(false).DecisionToken;
  for (const char* wrong : {"login", "LOGIN ", "JOIN", ""}) {
    SCOPED_TRACE(wrong);
    HTTPAnswer a = Post("/product/login", {{"decision_token", token}, {"decision", wrong}});
    EXPECT_EQ(a.status, 409);
    EXPECT_NE(a.body.find("No matching Login confirmation is pending."), std::string::npos);
    EXPECT_TRUE(session_->View().LoginPending);
  }
  EXPECT_EQ(Post("/product/login", {{"decision_token", token}, {"decision", "LOGIN"}}).status, 303);
  auto [allowed, err] = login.get();
  EXPECT_TRUE(allowed) << err.Message();
  EXPECT_EQ(session_->View().Status, "Encrypted application session active");
}

TEST_F(DeveloperPageConfirmationTest, ABrowserShowsTheAgentsNameAsTextAndApprovesTheJoin) {
  REQUIRE_BROWSER();
  Start(true);
  // The status line tells the browser that the Join waits; the page loaded
  // again shows its form.
  const std::string steps =
      "[" + UnlockSteps() + "," +
      "{\"waitText\":\"Fresh local Join approval required\"},{\"goto\":" + JSONText(base_ + "/") +
      "}," +
      "{\"waitText\":\"<script>alert(1)</"
      "script>\"},{\"click\":\"button[value=JOIN]\"},{\"url\":true}]";
  auto browsing = std::async(std::launch::async, [&] { return Browse(steps, scratch_ / "home"); });
  run_ = connection_->AwaitRun(1);
  ASSERT_FALSE(run_->Publish().get());
  auto join = run_->Join(testkit::ScriptedJoinPrompt(*run_, false, "<script>alert(1)</script>"));
  auto [report, status] = browsing.get();
  ASSERT_EQ(status, 0) << report;
  auto [compared, mechanism, allowed, err] = join.get();
  EXPECT_TRUE(allowed) << err.Message();
}

}  // namespace
}  // namespace companiongui
