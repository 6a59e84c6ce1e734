// The product GUI session in customer mode: its attempts are the window's
// customer attempt over the account panel's settled state, its console is
// graphical-only and shares the session's output, and its end closes the
// console's calibration owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/manual_clock.h"
#include "base/timer.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_attempt.h"
#include "companion/cmd/qs-companion/companiongui/customer_once.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/local_calibration.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"
#include "companion/cmd/qs-companion/productinvitation/product_invitation.h"
#include "companion/cspsessionhosts/local_account_target.h"
#include "companion/cspsessionhosts/local_account_target_testing.h"
#include "companion/cspwormhole/time.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_customer_account_client.h"
#include "testkit/fake_gui_product_connection.h"
#include "testkit/package_tree.h"

namespace companiongui {
namespace {

// A relay access whose wormhole invitation shows `code`.
class invitationAccess final : public productconsole::productRelayAccess {
 public:
  explicit invitationAccess(std::string code) : code_(std::move(code)) {}
  bool admissionCurrent() const override { return true; }
  std::string publicPasswordPath() const override { return {}; }
  std::string passwordPath() const override { return {}; }
  std::string computerID() const override { return "123456789"; }
  std::string relayAddress() const override { return "relay.example:443"; }
  cspwormhole::Time expiresAt() const override { return {}; }
  productinvitation::productInvitationView invitationView() const override { return {}; }
  std::pair<std::string, cspwormhole::Time> invitationCode() const override {
    return {code_, cspwormhole::Time::FromUnixNanos(1'800'000'000'000'000'000)};
  }

 private:
  std::string code_;
};

// The calibration script reports its state file through a FIFO, then waits
// to be killed.
std::string CalibrationScript(const std::string& fifo) {
  return "import os, time\n"
         "with open('" +
         fifo +
         "', 'w') as f:\n"
         "    f.write(os.environ['QS_CALIBRATION_STATE'] + '\\n')\n"
         "while True:\n"
         "    time.sleep(0.05)\n";
}

class CustomerGUIProductSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<testkit::FakeCustomerAccountClient>();
    account = std::make_shared<customerAccount>(client, "/nonexistent");
    ASSERT_FALSE(account->refresh(base::Context::Background()));  // signed out
    runRoot = dir / "run";
    fifo = dir / "report";
    ASSERT_EQ(::mkdir(runRoot.c_str(), 0700), 0);
    tree.Program("python/bin/python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    tree.File(std::string(productconsole::kCalibrationScript), CalibrationScript(fifo));
    tree.File(std::string(productconsole::kCalibrationModel), "{\"pattern\":2}\n");
    ASSERT_FALSE(tree.Write());
  }
  guiProductSessionParts Parts() {
    guiProductSessionParts parts;
    parts.manifest = tree.ManifestPath();
    parts.digest = tree.ManifestSHA256();
    parts.runRoot = runRoot;
    parts.verify = [m = parts.manifest, d = parts.digest] {
      return nativepackage::verifyProductNativePackage(m, d);
    };
    parts.pauseClock = &pause;
    parts.newTarget = [this](const base::Context&, const std::shared_ptr<customerAccountClient>& c)
        -> base::Result<std::shared_ptr<cspsessionhosts::LocalAccountTarget>> {
      EXPECT_EQ(c, client);
      auto made = cspsessionhosts::NewLocalAccountTarget(
          base::Context::Background(), targets.parent, targets.selection, targets.scopes);
      if (!made) return base::Fail(made.error());
      return *made;
    };
    parts.customerRunner = [this](std::shared_ptr<productconsole::productConsole> console,
                                  std::shared_ptr<e2ee::LocalTextWriter>) {
      return
          [this, console](const base::Context& ctx, const customerAttempt& attempt) -> base::Error {
            EXPECT_NE(attempt.admissionLimit, nullptr);
            EXPECT_TRUE(attempt.target);
            console->setAccess(std::make_shared<invitationAccess>("7-guitarist-revenge"));
            attempts.Notify();
            return base::Signal().Wait(ctx);  // serves until the attempt ends
          };
    };
    return parts;
  }
  base::Result<std::shared_ptr<productGUISession>> Start(guiProductSessionParts parts) {
    return productGUISession::start(std::move(parts), "wait", account, output, nullptr, true);
  }

  platform::ScratchDir dir;
  std::string runRoot, fifo;
  testkit::PackageTree tree{dir / "package"};
  std::shared_ptr<testkit::FakeCustomerAccountClient> client;
  std::shared_ptr<customerAccount> account;
  cspsessionhosts::testing::accountTargetFixture targets{false};
  base::ManualContinuousClock pause;
  std::shared_ptr<testkit::CapturedText> output = std::make_shared<testkit::CapturedText>();
  base::Signal attempts;
};

TEST_F(CustomerGUIProductSessionTest, ADirectInvitationWaitsForTheCustomersConsent) {
  auto session = ASSERT_VALUE(Start(Parts()));
  ASSERT_NE(session->console(), nullptr);
  ASSERT_FALSE(attempts.Wait(base::Context::Background()));
  guiProductView v = testkit::AwaitProductView(
      *session, [](const guiProductView& v) { return !v.WormholeCode.empty(); });
  EXPECT_EQ(v.WormholeCode, "7-guitarist-revenge");
  EXPECT_EQ(v.Status, "Bereit für eine Verbindungsanfrage. Ihre Zustimmung steht noch aus.");
  EXPECT_EQ(v.ExitPolicy, "wait");
  // Parked, the code is gone and so is the text.
  ASSERT_TRUE(session->parkAdmission());
  v = session->View();
  EXPECT_EQ(v.WormholeCode, "");
  EXPECT_NE(v.Status, "Bereit für eine Verbindungsanfrage. Ihre Zustimmung steht noch aus.");
  EXPECT_FALSE(session->Close());
  EXPECT_TRUE(session->View().Enabled);
  EXPECT_EQ(output->Text(), "");
}

// A failed attempt's text stays until the next attempt's route is ready.
TEST_F(CustomerGUIProductSessionTest, AReadyRouteClearsTheFormerAttemptsFailure) {
  const base::Error failure = base::Error::Fixed("Companion connection issuance store rejected");
  std::atomic<int> runs{0};
  base::Signal secondRuns;
  auto parts = Parts();
  parts.customerRunner = [&](std::shared_ptr<productconsole::productConsole>,
                             std::shared_ptr<e2ee::LocalTextWriter>) {
    return [&](const base::Context& ctx, const customerAttempt& attempt) -> base::Error {
      if (++runs == 1) return failure;
      secondRuns.Notify();
      attempt.ready();
      return base::Signal().Wait(ctx);
    };
  };
  auto session = ASSERT_VALUE(Start(parts));
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(
      pause.Timers(), pause.Now() + std::chrono::seconds(1), std::chrono::seconds(60)));
  EXPECT_EQ(session->View().Error, producthost::productConnectionFailureMessage(failure));
  EXPECT_EQ(output->Text(),
            "qs-companion: " + producthost::productConnectionFailureMessage(failure) + "\n");
  pause.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(secondRuns.Wait(base::Context::Background()));
  testkit::AwaitProductView(*session, [](const guiProductView& v) { return v.Error.empty(); });
  EXPECT_FALSE(session->Close());
}

TEST_F(CustomerGUIProductSessionTest, ACustomerSessionNeedsItsAccountsClient) {
  EXPECT_RESULT_ERROR(startCustomerGUIProductSession(nullptr, "/m", nullptr, nullptr, "", nullptr),
                      ErrCustomerAccountStateUnavailable);
  auto parts = Parts();
  parts.calibration = [] { return base::Fail(productconsole::ErrCalibrationUnavailable); };
  EXPECT_RESULT_ERROR(Start(parts), productconsole::ErrCalibrationUnavailable);
}

TEST_F(CustomerGUIProductSessionTest, ACalibrationThatCannotBeEndedIsRecordedAndAnnounced) {
  auto owner = ASSERT_VALUE(productconsole::newLocalCalibrationOwner(runRoot, tree.ManifestPath(),
                                                                     tree.ManifestSHA256()));
  auto parts = Parts();
  parts.calibration =
      [owner]() -> base::Result<std::shared_ptr<productconsole::localCalibrationOwner>> {
    return owner;
  };
  auto session = ASSERT_VALUE(Start(parts));
  // A calibration runs; a stray file in its state directory keeps the
  // directory from being removed at the end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_FALSE(owner->toggle(base::Context::Background()));
  std::string state;
  {
    std::ifstream report(fifo);
    std::getline(report, state);
  }
  ASSERT_FALSE(state.empty());
  std::ofstream(state.substr(0, state.rfind('/')) + "/stray") << "x";
  EXPECT_ERROR(session->Close(), productconsole::ErrCalibrationUnavailable);
  EXPECT_ERROR(session->cleanupError(), productconsole::ErrCalibrationUnavailable);
  EXPECT_NE(output->Text().find("Lokale Kalibrierung konnte nicht vollständig beendet werden.\n"),
            std::string::npos)
      << output->Text();
}

}  // namespace
}  // namespace companiongui
