// The page's Join and Login confirmations of the product GUI session, asked by
// a scripted product run and answered as the page's forms answer them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspcompanionruntime/testing/maintenance_candidates.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "testkit/error_assert.h"
#include "testkit/fake_gui_product_connection.h"

namespace companiongui {
namespace {

cspcompanionrecords::MaintenanceInstant InstantOf(base::WallTime t) {
  return testkit::ScriptedInstant(t);
}

template <class F>
guiProductView AwaitView(const guiProductSession& s, F ready) {
  return testkit::AwaitProductView(s, ready);
}

class PageConfirmationsTest : public testing::Test {
 protected:
  void SetUp() override {
    guiProductSessionParts parts;
    parts.manifest = "/opt/qs/QS_NATIVE_RUNTIME.json";
    parts.digest = std::string(64, 'b');
    parts.runRoot = connection->RunRoot();
    parts.verify = []() -> base::Result<nativepackage::VerifiedProductNativePackage> {
      return nativepackage::VerifiedProductNativePackage{};
    };
    parts.connection = connection;
    session = ASSERT_VALUE(
        productGUISession::start(std::move(parts), "wait", nullptr, nullptr, nullptr, false));
    run = connection->AwaitRun(1);
    ASSERT_FALSE(run->Publish().get());
  }
  void TearDown() override { (void)session->Close(); }

  cspsessionhosts::JoinConsentPrompt JoinPrompt(bool cooperative = false) const {
    return testkit::ScriptedJoinPrompt(*run, cooperative, "<script>alert(1)</script>");
  }
  cspsessionhosts::JoinConsentPrompt ReconciliationPrompt() const {
    return testkit::ScriptedReconciliationPrompt(*run);
  }
  cspsessionhosts::LoginConsentPrompt LoginPrompt(bool cooperative = false) const {
    return testkit::ScriptedLoginPrompt(*run, cooperative);
  }
  cspcompanionrecords::MaintenanceInstant At() const { return InstantOf(run->WindowStart()); }
  cspcompanionrecords::MaintenanceInstant Until() const { return InstantOf(run->WindowEnd()); }

  // Asks the Join, waits until the page shows it and answers it.
  testkit::ScriptedProductRun::JoinAnswer AnswerJoin(
      const cspsessionhosts::JoinConsentPrompt& prompt, std::string_view action, bool cooperative,
      bool receipt = false) {
    auto answer = run->Join(prompt);
    guiProductView v = AwaitView(*session, [](const guiProductView& v) { return v.JoinPending; });
    EXPECT_TRUE(session->submitJoin(v.DecisionToken, action, cooperative, receipt));
    return answer.get();
  }
  testkit::ScriptedProductRun::LoginAnswer AnswerLogin(
      const cspsessionhosts::LoginConsentPrompt& prompt, bool cooperative, bool receipt = false) {
    auto answer = run->Login(prompt);
    guiProductView v = AwaitView(*session, [](const guiProductView& v) { return v.LoginPending; });
    EXPECT_TRUE(session->submitLogin(v.DecisionToken, cooperative, receipt));
    return answer.get();
  }

  std::shared_ptr<testkit::FakeGUIProductConnection> connection =
      std::make_shared<testkit::FakeGUIProductConnection>(
          base::WallTime::FromUnixMillis(1'800'000'000'000));
  std::shared_ptr<productGUISession> session;
  std::shared_ptr<testkit::ScriptedProductRun> run;
};

TEST_F(PageConfirmationsTest, AJoinIsShownWithAFreshTokenAndTakesOneMatchingAnswer) {
  const cspsessionhosts::JoinConsentPrompt prompt = JoinPrompt();
  auto answer = run->Join(prompt);
  guiProductView v = AwaitView(*session, [](const guiProductView& v) { return v.JoinPending; });
  EXPECT_EQ(v.Agent, "<script>alert(1)</script>");
  EXPECT_EQ(v.SAS, "7KQ2-MX4P");
  EXPECT_EQ(v.JoinDecision, "JOIN");
  EXPECT_EQ(v.DecisionToken.size(), 43u);
  EXPECT_EQ(v.Status,
            guiProductApprovalStatus(kGUIJoinRequired, prompt.Candidate.AuthorizationExpiry));
  EXPECT_FALSE(v.Cooperative.Pending);
  // The guide stays while the person decides.
  EXPECT_NE(v.CopyText, "");
  // Only the pending request's own token is accepted, and only once.
  EXPECT_FALSE(session->submitJoin("", "JOIN", false, true));
  EXPECT_FALSE(session->submitJoin(v.DecisionToken + "x", "JOIN", false, true));
  EXPECT_FALSE(session->submitLogin(v.DecisionToken, false, true));
  EXPECT_TRUE(session->submitJoin(v.DecisionToken, "JOIN", false, true));
  EXPECT_FALSE(session->submitJoin(v.DecisionToken, "JOIN", false, true));
  auto [compared, mechanism, allowed, err] = answer.get();
  EXPECT_TRUE(allowed) << err.Message();
  EXPECT_EQ(compared, "");
  EXPECT_EQ(mechanism, "displayed_without_human_comparison");
  // The access choice was recorded: a second one is refused.
  EXPECT_TRUE(prompt.Access->SelectWithReceipt(true, "interactive", true));
  EXPECT_FALSE(session->View().JoinPending);
}

TEST_F(PageConfirmationsTest, TheAnswerMustMatchTheJoinItConfirms) {
  struct Case {
    const char* name;
    bool reconciliation, cooperativePrompt;
    const char* action;
    bool cooperative;
    bool withAccess;
    base::Error want;  // none: allowed
  } cases[] = {
      {"deny", false, false, "DENY", false, true, ErrJoinConfirmationRejected},
      {"join", false, false, "JOIN", false, true, {}},
      {"lower case", false, false, "join", false, true, ErrJoinConfirmationRejected},
      {"ticked without a second controller", false, false, "JOIN", true, true,
       ErrJoinConfirmationRejected},
      {"unticked with a second controller", false, true, "JOIN", false, true,
       ErrJoinConfirmationRejected},
      {"ticked with a second controller", false, true, "JOIN", true, true, {}},
      {"reconcile for a fresh Join", false, false, "RECONCILE", false, true,
       ErrJoinConfirmationRejected},
      {"join for a reconciliation", true, false, "JOIN", false, true, ErrJoinConfirmationRejected},
      {"reconcile", true, false, "RECONCILE", false, true, {}},
      {"reconcile needs no selection", true, false, "RECONCILE", false, false, {}},
      {"no access selection", false, false, "JOIN", false, false, ErrJoinAccessSelection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cspsessionhosts::JoinConsentPrompt prompt =
        c.reconciliation ? ReconciliationPrompt() : JoinPrompt(c.cooperativePrompt);
    if (!c.withAccess) prompt.Access = nullptr;
    auto [compared, mechanism, allowed, err] = AnswerJoin(prompt, c.action, c.cooperative);
    EXPECT_EQ(allowed, !c.want);
    if (c.want) {
      EXPECT_ERROR(err, c.want);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // A reconciliation selects no local access.
    if (c.reconciliation && prompt.Access) {
      EXPECT_FALSE(prompt.Access->Select(true, "interactive"));
    }
  }
}

TEST_F(PageConfirmationsTest, AJoinBeyondTheWindowsGrantIsNeverShown) {
  cspsessionhosts::JoinConsentPrompt otherWindow = JoinPrompt();
  otherWindow.Candidate =
      cspcompanionruntime::testing::maintenanceJoinCandidate(At(), Until() - std::chrono::hours(1));
  cspsessionhosts::JoinConsentPrompt noSAS = JoinPrompt();
  noSAS.SAS.clear();
  cspsessionhosts::JoinConsentPrompt foreignCooperative = JoinPrompt(true);
  foreignCooperative.Cooperative->Candidate.ControllerName = "Someone else";
  cspsessionhosts::JoinConsentPrompt loginAsJoin = JoinPrompt();
  loginAsJoin.Candidate = cspcompanionruntime::testing::maintenanceLoginCandidate(At(), Until());
  for (const auto& prompt : {otherWindow, noSAS, foreignCooperative, loginAsJoin}) {
    auto [compared, mechanism, allowed, err] = run->Join(prompt).get();
    EXPECT_FALSE(allowed);
    EXPECT_ERROR(err, ErrJoinExceededPolicy);
  }
  EXPECT_FALSE(session->View().JoinPending);
}

TEST_F(PageConfirmationsTest, ALoginIsShownApartAndItsApprovalActivatesTheSession) {
  const cspsessionhosts::LoginConsentPrompt prompt = LoginPrompt();
  auto answer = run->Login(prompt);
  guiProductView v = AwaitView(*session, [](const guiProductView& v) { return v.LoginPending; });
  EXPECT_FALSE(v.JoinPending);
  EXPECT_EQ(v.Agent, prompt.Candidate.ControllerName);
  EXPECT_EQ(v.Status,
            guiProductApprovalStatus(kGUILoginRequired, prompt.Candidate.AuthorizationExpiry));
  EXPECT_EQ(v.DecisionToken.size(), 43u);
  EXPECT_FALSE(session->submitJoin(v.DecisionToken, "JOIN", false, false));
  EXPECT_TRUE(session->submitLogin(v.DecisionToken, false, false));
  auto [allowed, err] = answer.get();
  EXPECT_TRUE(allowed) << err.Message();
  v = session->View();
  EXPECT_FALSE(v.LoginPending);
  EXPECT_EQ(v.Status, "Encrypted application session active");
}

TEST_F(PageConfirmationsTest, TheAnswerMustMatchTheLoginItConfirms) {
  struct Case {
    const char* name;
    bool cooperativePrompt, cooperative, withAccess;
    base::Error want;
  } cases[] = {
      {"plain", false, false, true, {}},
      {"ticked without a second controller", false, true, true, ErrLoginConfirmationRejected},
      {"unticked with a second controller", true, false, true, ErrLoginConfirmationRejected},
      {"ticked with a second controller", true, true, true, {}},
      {"no access selection", false, false, false, ErrLoginAccessSelection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cspsessionhosts::LoginConsentPrompt prompt = LoginPrompt(c.cooperativePrompt);
    if (!c.withAccess) prompt.Access = nullptr;
    auto [allowed, err] = AnswerLogin(prompt, c.cooperative);
    EXPECT_EQ(allowed, !c.want);
    if (c.want) {
      EXPECT_ERROR(err, c.want);
    }
  }
  cspsessionhosts::LoginConsentPrompt joinAsLogin = LoginPrompt();
  joinAsLogin.Candidate = cspcompanionruntime::testing::maintenanceJoinCandidate(At(), Until());
  auto [allowed, err] = run->Login(joinAsLogin).get();
  EXPECT_FALSE(allowed);
  EXPECT_ERROR(err, ErrLoginExceededPolicy);
}

TEST_F(PageConfirmationsTest, AnUnansweredConfirmationEndsWithTheSession) {
  auto join = run->Join(JoinPrompt());
  AwaitView(*session, [](const guiProductView& v) { return v.JoinPending; });
  EXPECT_FALSE(session->Close());
  auto [compared, mechanism, allowed, err] = join.get();
  EXPECT_FALSE(allowed);
  EXPECT_ERROR(err, base::ErrCanceled);
  EXPECT_FALSE(session->View().JoinPending);
}

}  // namespace
}  // namespace companiongui
