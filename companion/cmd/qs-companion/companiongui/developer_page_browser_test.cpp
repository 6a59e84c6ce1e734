// The developer page in headless chromium (tools/browser-driver): what a
// browser does with the launcher, the cookie, the forms and the status
// script, and the built program end to end.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_testing.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_gui_product_connection.h"
#include "testkit/npm_peer.h"
#include "testkit/spawned_program.h"

namespace companiongui {
namespace {

using namespace developer_page_test;

constexpr std::string_view kChromium = "/usr/bin/chromium";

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
