// The developer page over real loopback HTTP: the system's curl for the
// access checks and the page's states.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timer_testing.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_testing.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_writer.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/silent_clients.h"

namespace companiongui {
namespace {

using namespace developer_page_test;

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

}  // namespace
}  // namespace companiongui
