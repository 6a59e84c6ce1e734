// The developer page over the product GUI session itself, its product
// connections scripted: the Join and Login forms reach the session's
// confirmations, in curl and in headless chromium.
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_browser_testing.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_testing.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "testkit/error_assert.h"
#include "testkit/fake_gui_product_connection.h"

namespace companiongui {
namespace {

using namespace developer_page_test;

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
