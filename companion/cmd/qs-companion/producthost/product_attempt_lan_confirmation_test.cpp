#include "companion/cmd/qs-companion/producthost/product_attempt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/productconsole/local_consent_testing.h"
#include "companion/cspcompanionruntime/testing/maintenance_candidates.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "testkit/fake_consent_dialog.h"
#include "testkit/fake_product_console.h"
#include "testkit/process_gone.h"

namespace producthost {
namespace {

// Direct LAN's consents on the packaged dialog: both prompts belong to the LAN
// context, so closing direct LAN ends a dialog that is still waiting.
using namespace std::chrono_literals;

constexpr std::int64_t kConsentStartMS = 1798372800000;  // 2026-12-27T12:00:00Z
const cspcompanionrecords::MaintenanceInstant kConsentAt{
    std::chrono::milliseconds(kConsentStartMS)};
constexpr const char* kConsentLabel = "ABCDE-FGH23";

cspsessionhosts::JoinConsentPrompt LANJoinPrompt() {
  cspsessionhosts::JoinConsentPrompt p;
  p.Offer.AgentDisplayName = "Controller";
  p.SAS = "K7Q2M9XA";
  p.Candidate = cspcompanionruntime::testing::maintenanceJoinCandidate(kConsentAt, kConsentAt + 2h);
  p.Access = cspsessionhosts::NewLocalAccessSelection(kConsentLabel);
  return p;
}

cspsessionhosts::LoginConsentPrompt LANLoginPrompt() {
  cspsessionhosts::LoginConsentPrompt p;
  p.Candidate =
      cspcompanionruntime::testing::maintenanceLoginCandidate(kConsentAt, kConsentAt + 2h);
  p.Access = cspsessionhosts::NewLocalAccessSelection(kConsentLabel);
  return p;
}

class LANConfirmationTest : public ::testing::Test {
 protected:
  struct answer {
    bool allow = false;
    base::Error err;
  };
  using consent = std::function<answer(const cspsessionhosts::MaintenanceConfirmations&)>;

  // The Join prompt under a call context that never ends, the Login prompt
  // as the run asks it.
  static std::vector<std::pair<std::string, consent>> Consents() {
    return {
        {"Join",
         [](const cspsessionhosts::MaintenanceConfirmations& c) {
           auto [compared, mechanism, allow, err] =
               c.Join(base::Context::Background(), LANJoinPrompt());
           return answer{allow, err};
         }},
        {"Login",
         [](const cspsessionhosts::MaintenanceConfirmations& c) {
           auto [allow, err] = c.Login(base::Context::Background(), LANLoginPrompt());
           return answer{allow, err};
         }},
    };
  }

  base::Result<cspsessionhosts::MaintenanceConfirmations> Confirmations(
      const base::Context& lanCtx) {
    auto pkg = package.Verified();
    if (!pkg) return base::Fail(pkg.error());
    auto factory = productLANConfirmationFactory(console, output, lanCtx, *pkg);
    return factory(kConsentAt, kConsentAt + 2h);
  }

  productconsole::testing::ConsentPackage package;
  testkit::DialogAnnouncements announcements{package.dir / "announce.sock"};
  std::shared_ptr<testkit::FakeConsoleWriter> output =
      std::make_shared<testkit::FakeConsoleWriter>();
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  std::shared_ptr<productconsole::productConsole> console = productconsole::productConsole::New(
      {run.ctx, run.cancel, output, nullptr, nullptr, nullptr, true});
};

TEST_F(LANConfirmationTest, BothPromptsAreAnsweredByTheDialog) {
  package.dialog.behaviour = {{"allow", "true"}, {"agent", "false"}, {"media", "view"}};
  ASSERT_FALSE(package.Write());
  base::CancelableContext lan = base::WithCancel(base::Context::Background());
  for (const auto& [name, ask] : Consents()) {
    auto confirmations = Confirmations(lan.ctx);
    ASSERT_TRUE(confirmations) << confirmations.error().Message();
    answer got = ask(*confirmations);
    EXPECT_TRUE(got.allow) << name << ": " << got.err.Message();
    EXPECT_FALSE(got.err) << name;
  }
  lan.cancel();
}

TEST_F(LANConfirmationTest, ClosingDirectLANEndsAWaitingPrompt) {
  package.dialog.behaviour = {{"hang", "self"}, {"announce", announcements.Path()}};
  ASSERT_FALSE(package.Write());
  for (const auto& [name, ask] : Consents()) {
    SCOPED_TRACE(name);
    base::CancelableContext lan = base::WithCancel(base::Context::Background());
    auto confirmations = Confirmations(lan.ctx);
    ASSERT_TRUE(confirmations) << confirmations.error().Message();
    auto asked = std::async(std::launch::async, [&] {
      answer got = ask(*confirmations);
      announcements.Release();  // in case the dialog never announced
      return got;
    });
    std::istringstream started(announcements.Await());
    pid_t dialog = 0;
    started >> dialog;
    ASSERT_GT(dialog, 0) << "the dialog did not start";
    lan.cancel();
    answer got = asked.get();
    EXPECT_EQ(announcements.Await(), "released");
    EXPECT_FALSE(got.allow);
    EXPECT_TRUE(got.err);
    testkit::AwaitProcessGone(dialog);
    EXPECT_FALSE(run.ctx.Done());  // the console's run goes on
  }
}
}  // namespace
}  // namespace producthost
