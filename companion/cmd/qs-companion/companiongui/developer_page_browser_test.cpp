// The developer page in headless chromium (tools/browser-driver): what a
// browser does with the launcher, the cookie, the forms and the status
// script, and the built program end to end. The page over the product GUI
// session's own confirmations: developer_page_confirmation_test.cpp.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_browser_testing.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_testing.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/spawned_program.h"

namespace companiongui {
namespace {

using namespace developer_page_test;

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

}  // namespace
}  // namespace companiongui
