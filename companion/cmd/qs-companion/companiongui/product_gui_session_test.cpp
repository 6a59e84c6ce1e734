#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/testing/manual_clock.h"
#include "base/timer.h"
#include "companion/cmd/qs-companion/productconsole/local_consent_testing.h"
#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"
#include "testkit/error_assert.h"
#include "testkit/fake_gui_product_connection.h"

namespace companiongui {
namespace {

using namespace std::chrono_literals;

using productconsole::testing::ZoneScope;

template <class F>
guiProductView AwaitView(const guiProductSession& s, F ready) {
  return testkit::AwaitProductView(s, ready);
}

cspsessionhosts::JoinConsentPrompt JoinPrompt(const testkit::ScriptedProductRun& run) {
  return testkit::ScriptedJoinPrompt(run);
}

class ProductGUISessionTest : public ::testing::Test {
 protected:
  guiProductSessionParts Parts() {
    guiProductSessionParts parts;
    parts.manifest = "/opt/qs/QS_NATIVE_RUNTIME.json";
    parts.digest = std::string(64, 'a');
    parts.runRoot = connection->RunRoot();
    parts.verify = [this]() -> base::Result<nativepackage::VerifiedProductNativePackage> {
      if (verifyError) return base::Fail(verifyError);
      nativepackage::VerifiedProductNativePackage p;
      p.manifestPath = "/opt/qs/QS_NATIVE_RUNTIME.json";
      p.expectedHash = std::string(64, 'a');
      return p;
    };
    parts.connection = connection;
    parts.pauseClock = &pause;
    return parts;
  }
  base::Result<std::shared_ptr<productGUISession>> Start(std::string_view policy) {
    return productGUISession::start(
        Parts(), policy, nullptr, output,
        [this] {
          ++closed;
          closedOnce.Notify();
        },
        false);
  }
  void TearDown() override {
    if (session) (void)session->Close();
  }

  // The n-th run published and admitted.
  std::shared_ptr<testkit::ScriptedProductRun> Admit(std::size_t n) {
    auto run = connection->AwaitRun(n);
    EXPECT_FALSE(run->Publish().get());
    EXPECT_FALSE(run->Ready().get());
    return run;
  }

  base::Error verifyError;
  std::shared_ptr<testkit::FakeGUIProductConnection> connection =
      std::make_shared<testkit::FakeGUIProductConnection>(
          base::WallTime::FromUnixMillis(1'800'000'000'123));
  base::ManualContinuousClock pause;
  std::shared_ptr<testkit::CapturedText> output = std::make_shared<testkit::CapturedText>();
  std::atomic<int> closed{0};
  base::Signal closedOnce;
  std::shared_ptr<productGUISession> session;
};

TEST_F(ProductGUISessionTest, StartRefusesWhatCannotRun) {
  for (const char* policy : {"", "END", "x", "wait "}) {
    SCOPED_TRACE(policy);
    EXPECT_RESULT_ERROR(Start(policy), commandbase::ErrExitPolicyRejected);
  }
  auto noManifest = Parts();
  noManifest.manifest.clear();
  auto badDigest = Parts();
  badDigest.digest = std::string(64, 'A');
  auto noConnection = Parts();
  noConnection.connection = nullptr;
  for (auto& parts : {noManifest, badDigest, noConnection}) {
    EXPECT_RESULT_ERROR(productGUISession::start(parts, "wait", nullptr, nullptr, nullptr, false),
                        ErrGUIProductListenerUnavailable);
  }
  verifyError = base::Error::Fixed("bundled native runtime changed");
  EXPECT_RESULT_ERROR(Start("wait"), verifyError);
  EXPECT_EQ(connection->Prepares(), 0);
}

TEST_F(ProductGUISessionTest, TheFirstAttemptPublishesTheGuideInAFreshWindow) {
  session = ASSERT_VALUE(Start("wait"));
  EXPECT_EQ(session->View().Status, "Preparing a fresh connection");
  auto run = connection->AwaitRun(1);
  // Registry time cut to whole milliseconds, eight hours.
  EXPECT_EQ(run->WindowStart(), base::WallTime::FromUnixMillis(1'800'000'000'123));
  EXPECT_EQ(run->WindowEnd(), base::WallTime::FromUnixMillis(1'800'000'000'123 + 8 * 3600 * 1000));
  ASSERT_FALSE(run->Publish().get());
  guiProductView v = session->View();
  EXPECT_TRUE(v.Enabled);
  EXPECT_EQ(v.Status, "Waiting for an authenticated QS Link connection");
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(v.ExitPolicy, "wait");
  EXPECT_NE(
      v.CopyText.find("CONNECTION_INFO_BEGIN\nQS-LINK-JOIN-1:attempt-1\nCONNECTION_INFO_END\n"),
      std::string::npos);
  // The controller's Login takes the guide away and admits the connection.
  ASSERT_FALSE(run->Ready().get());
  v = AwaitView(*session, [](const guiProductView& v) { return v.Active == 1; });
  EXPECT_EQ(v.CopyText, "");
  EXPECT_EQ(v.Status, "Encrypted application session active");
  // The next attempt waits beside the served one.
  EXPECT_FALSE(connection->AwaitRun(2)->Returned());
  EXPECT_FALSE(session->Close());
  EXPECT_ERROR(connection->AwaitRun(1)->AwaitEnd(), base::ErrCanceled);
  EXPECT_EQ(connection->Abandons(), 2);
  // An ended session stays readable.
  EXPECT_TRUE(session->View().Enabled);
  EXPECT_EQ(closed, 0);
}

TEST_F(ProductGUISessionTest, ParkingAndResumingAnswerWhetherTheyTookEffect) {
  session = ASSERT_VALUE(Start("wait"));
  (void)connection->AwaitRun(1);
  EXPECT_FALSE(session->resumeAdmission());
  EXPECT_TRUE(session->parkAdmission());
  EXPECT_FALSE(session->parkAdmission());
  EXPECT_EQ(session->lifecycle()->admissionGeneration(), 1u);
  EXPECT_TRUE(session->resumeAdmission());
  EXPECT_FALSE(session->resumeAdmission());
  EXPECT_EQ(session->lifecycle()->admissionGeneration(), 1u);
}

TEST_F(ProductGUISessionTest, ParkCancelsTheWaitingAttemptAndKeepsTheServedOne) {
  session = ASSERT_VALUE(Start("wait"));
  auto served = Admit(1);
  auto waiting = connection->AwaitRun(2);
  ASSERT_FALSE(waiting->Publish().get());
  auto join = waiting->Join(JoinPrompt(*waiting));
  AwaitView(*session, [](const guiProductView& v) { return v.JoinPending; });
  ASSERT_TRUE(session->parkAdmission());
  EXPECT_ERROR(std::get<3>(join.get()), base::ErrCanceled);
  EXPECT_ERROR(waiting->AwaitEnd(), base::ErrCanceled);
  guiProductView v = AwaitView(*session, [](const guiProductView& v) {
    return v.Status == "Companion parked; existing connections remain active";
  });
  EXPECT_EQ(v.Error, "");
  EXPECT_TRUE(v.Parked);
  EXPECT_EQ(v.Active, 1);
  EXPECT_FALSE(served->Returned());
  EXPECT_EQ(connection->Runs(), 2u);
  // Resuming starts the next attempt.
  ASSERT_TRUE(session->resumeAdmission());
  EXPECT_FALSE(connection->AwaitRun(3)->Returned());
  EXPECT_EQ(output->Text(), "");
}

TEST_F(ProductGUISessionTest, TwoAdmittedConnectionsLeaveNoRoomForAThirdAttempt) {
  session = ASSERT_VALUE(Start("wait"));
  auto first = Admit(1);
  auto second = Admit(2);
  AwaitView(*session, [](const guiProductView& v) { return v.Active == 2; });
  EXPECT_EQ(connection->Runs(), 2u);
  first->End({});
  auto third = connection->AwaitRun(3);
  AwaitView(*session, [](const guiProductView& v) { return v.Active == 1; });
  EXPECT_FALSE(third->Returned());
  EXPECT_EQ(closed, 0);
}

TEST_F(ProductGUISessionTest, TheExitPolicyDecidesAfterTheLastConnection) {
  {
    session = ASSERT_VALUE(Start("end"));
    Admit(1)->End({});
    ASSERT_FALSE(closedOnce.Wait(base::Context::Background()));
    ASSERT_FALSE(session->done().Wait(base::Context::Background()));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(session->Close());
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(session->View().Enabled);
  }
  {
    connection = std::make_shared<testkit::FakeGUIProductConnection>(
        base::WallTime::FromUnixMillis(1'800'000'000'123));
    session = ASSERT_VALUE(Start("park"));
    auto run = Admit(1);
    auto next = connection->AwaitRun(2);
    run->End({});
    EXPECT_ERROR(next->AwaitEnd(), base::ErrCanceled);
    guiProductView v = AwaitView(*session, [](const guiProductView& v) {
      return v.Status == "Companion parked; existing connections remain active";
    });
    EXPECT_TRUE(v.Parked);
    EXPECT_EQ(session->lifecycle()->admissionGeneration(), 1u);
    EXPECT_EQ(closed, 1);
  }
}

// The lifecycle's own text shows when it cannot count a connection's end.
TEST_F(ProductGUISessionTest, ACountingFailureAtAConnectionsEndIsShown) {
  session = ASSERT_VALUE(Start("wait"));
  auto run = Admit(1);
  AwaitView(*session, [](const guiProductView& v) { return v.Active == 1; });
  // Counted down behind the session's back.
  ASSERT_TRUE(session->lifecycle()->disconnected());
  run->End({});
  guiProductView v = AwaitView(*session, [](const guiProductView& v) { return !v.Error.empty(); });
  EXPECT_EQ(v.Error, "Companion connection count underflow");
  EXPECT_EQ(v.Active, 0);
  EXPECT_EQ(output->Text(), "");
}

// The window lets go of an ended session from its close callback, which runs
// on the session's own run loop: that may be the last reference.
TEST_F(ProductGUISessionTest, TheCloseCallbackMayDropTheLastReference) {
  // What the callback touches outlives the test: the loop's task may still
  // be returning from it.
  struct holder {
    std::mutex mu;
    std::shared_ptr<productGUISession> owned;
    base::Signal released;
  };
  auto h = std::make_shared<holder>();
  auto started = productGUISession::start(
      Parts(), "end", nullptr, output,
      [h] {
        std::shared_ptr<productGUISession> last;
        {
          std::lock_guard lock(h->mu);
          last = std::move(h->owned);
        }
        last.reset();
        h->released.Notify();
      },
      false);
  std::weak_ptr<productGUISession> watched;
  {
    std::lock_guard lock(h->mu);
    h->owned = ASSERT_VALUE(std::move(started));
    watched = h->owned;
  }
  Admit(1)->End({});
  ASSERT_FALSE(h->released.Wait(base::Context::Background()));
  EXPECT_TRUE(watched.expired());
}

// Each failure is followed by a pause of one second on the session's clock;
// the next attempt starts only once the clock has moved on.
class ProductGUISessionFailureTest : public ProductGUISessionTest {
 protected:
  void FailAndPause(std::size_t run) {
    (void)connection->AwaitRun(run)->AwaitEnd();
    ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(pause.Timers(), pause.Now() + 1s, 60s));
    EXPECT_EQ(connection->Runs(), run);
  }
};

TEST_F(ProductGUISessionFailureTest, TheSameFailureIsWrittenOnce) {
  const base::Error failure = base::Error::Fixed("Companion connection issuance store rejected");
  connection->FailRuns(failure);
  session = ASSERT_VALUE(Start("wait"));
  for (std::size_t run = 1; run <= 20; ++run) {
    SCOPED_TRACE(run);
    ASSERT_NO_FATAL_FAILURE(FailAndPause(run));
    guiProductView v = session->View();
    EXPECT_EQ(v.Status, "Retrying a rejected or unavailable connection");
    EXPECT_EQ(v.Error, producthost::productConnectionFailureMessage(failure));
    pause.Advance(1s);
  }
  EXPECT_EQ(output->Text(),
            "qs-companion: " + producthost::productConnectionFailureMessage(failure) + "\n");
}

TEST_F(ProductGUISessionFailureTest, AtMostSixteenDistinctFailuresAreWritten) {
  const char* texts[] = {
      "Companion connection issuance store rejected",
      "Companion connection issuance record rejected",
      "Companion connection issuance freshness rejected",
      "Companion connection issuance precommit freshness rejected",
      "Companion connection issuance publish freshness rejected",
      "Companion connection issuance requires restart adoption",
      "Companion connection issuance restart freshness rejected",
      "Companion connection issuance restart precommit freshness rejected",
      "Companion connection issuance restart publish freshness rejected",
      "Companion connection issuance restart return freshness rejected",
      "Companion connection issuance restart state blocks adoption",
      "Companion connection issuance restart state unavailable",
      "Companion connection issuance return freshness rejected",
      "Companion connection issuance state blocks replacement",
      "Companion connection issuance Vault record rejected",
      "Companion connection issuance wall clock rejected",
      "Companion connection issuance wall rollback rejected",
  };
  std::string want;
  connection->FailRuns(base::Error::Fixed(texts[0]));
  session = ASSERT_VALUE(Start("wait"));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    const std::string sentence =
        producthost::productConnectionFailureMessage(base::Error::Fixed(texts[i]));
    if (i < kGUIDiagnosticLines) want += "qs-companion: " + sentence + "\n";
    ASSERT_NO_FATAL_FAILURE(FailAndPause(i + 1));
    EXPECT_EQ(session->View().Error, sentence);
    if (i + 1 < std::size(texts)) connection->FailRuns(base::Error::Fixed(texts[i + 1]));
    pause.Advance(1s);
  }
  EXPECT_EQ(output->Text(), want);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 16);
}

TEST_F(ProductGUISessionFailureTest, AFailureAfterAPublishedRouteKeepsItsStatus) {
  session = ASSERT_VALUE(Start("wait"));
  auto run = connection->AwaitRun(1);
  ASSERT_FALSE(run->Publish().get());
  run->End(base::Error::Fixed("Companion connection issuance store rejected"));
  ASSERT_NO_FATAL_FAILURE(FailAndPause(1));
  guiProductView v = session->View();
  // The copy text was still shown when the failure was reported.
  EXPECT_EQ(v.Status, "Waiting for an authenticated QS Link connection");
  EXPECT_NE(v.Error, "");
  // The session's end cuts the pause short.
  EXPECT_FALSE(session->Close());
}

TEST(ProductGUIApprovalStatus, TheSuffixShowsTheLocalTime) {
  ZoneScope berlin("Europe/Berlin");
  EXPECT_EQ(guiProductApprovalStatus("Fresh", base::WallTime::FromUnixMillis(1772716020000)),
            "Fresh · Authorized until (local time): 05.03.2026 14:07 CET");
  EXPECT_EQ(guiProductApprovalStatus("Fresh", base::WallTime()), "Fresh");
}

TEST(ProductGUICooperativeView, OnlyExactlyOneActiveAttachmentIsShown) {
  EXPECT_FALSE(guiProductCooperativeViewFor(std::nullopt));
  cspsessionhosts::CooperativeAdmissionPrompt prompt;
  attachsupervisor::AttachmentOverview first;
  first.ControllerName = "Ada";
  first.Profile = "link_login_v1";
  first.PrivilegeLevel = "current_user";
  first.Capabilities = {"exec", "files"};
  first.SupervisorRights = {"detach"};
  first.RevocationRights = {"self", "local"};
  first.GlobalResourceRights = {"clipboard"};
  prompt.Candidate.ControllerName = "Bob";
  prompt.Candidate.Capabilities = {"exec"};
  EXPECT_FALSE(guiProductCooperativeViewFor(prompt));
  prompt.Overview.ActiveAttachments = {first};
  auto v = guiProductCooperativeViewFor(prompt);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Pending);
  EXPECT_EQ(v->ExistingAgent, "Ada");
  EXPECT_EQ(v->Profile, "link_login_v1");
  EXPECT_EQ(v->Privilege, "current_user");
  EXPECT_EQ(v->Capabilities, "exec, files");
  EXPECT_EQ(v->SupervisorRights, "detach");
  EXPECT_EQ(v->RevocationRights, "self, local");
  EXPECT_EQ(v->GlobalRights, "clipboard");
  EXPECT_EQ(v->NewAgent, "Bob");
  EXPECT_EQ(v->NewCapabilities, "exec");
  prompt.Overview.ActiveAttachments.push_back(first);
  EXPECT_FALSE(guiProductCooperativeViewFor(prompt));
}

}  // namespace
}  // namespace companiongui
