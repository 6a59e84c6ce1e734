// Continued maintenance through the Login host's own bindings after a
// controller's real Join that continues a maintenance continuation: its
// Logins are granted once the first channel adopted it, and its channels'
// local access decides whether the local action dialog is asked.
#include "companion/cspcompanionruntime/login_host_bindings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "companion/cspapplication/envelope.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings_scene_test.h"
#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"
#include "companion/cspsessionhosts/maintenance_login_access.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/login_driver.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime::login_host_bindings_test {
namespace {

using namespace std::chrono_literals;

// The product's local action dialog beside the bound native caller; it
// records what it was asked and denies.
class actionDialogCaller final : public cspcompanionrecords::testing::BoundNativeCaller,
                                 public cspsessionhosts::maintenanceActionConfirmer {
 public:
  explicit actionDialogCaller(std::shared_ptr<testkit::FakeNativeCaller> native)
      : cspcompanionrecords::testing::BoundNativeCaller(std::move(native)) {}
  base::Result<cspactionpolicy::Choice> ConfirmMaintenanceAction(
      const base::Context&, const std::string& label,
      const cspactionpolicy::LocalActionPrompt& prompt) override {
    std::lock_guard lock(mu);
    asked.push_back({label, prompt.Operation.Name});
    return cspactionpolicy::Choice(cspactionpolicy::kDeny);
  }
  std::vector<std::pair<std::string, std::string>> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }

 private:
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;
};

// The controller's real Join continues a maintenance continuation of the
// scene's store (the run's admission binds it to the new attachment), and
// its Logins go through a Login host over that store.
class LoginHostMaintenanceTest : public LoginHostBindingsTest {
 protected:
  void JoinAsContinuation(const csplocalaccess::Session& chosen) {
    auto request = scene.Request(0);
    request.sourceExpiryMS = cspsessionhosts::testing::kContinuationNowMS + 9 * 3600 * 1000;
    ASSERT_TRUE(
        scene.Prepare(request, cspsessionhosts::testing::ContinuationScene::RequestDigest(0)));
    auto admission =
        std::make_shared<cspsessionhosts::maintenanceJoinAdmission>(scene.store, scene.active);
    ASSERT_FALSE(admission->authenticate(scene.owner.ctx, scene.Intent(0), scene.now,
                                         scene.join.AgentBinding()));
    ASSERT_NO_FATAL_FAILURE(JoinThroughTheJoinHost(chosen, std::nullopt, admission));
    ASSERT_TRUE(scene.store.boundTo(e.attachment)) << "the Join did not bind the continuation";
  }
  std::shared_ptr<LoginHostMaintenance> Maintenance() {
    return NewLoginHostMaintenance(std::shared_ptr<cspsessionhosts::SessionHostRuntime>(runtime),
                                   store);
  }
  std::size_t AdoptionClaims() {
    std::size_t n = 0;
    for (const auto& c : scene.claimant->Claims()) n += c.stage == "adoption";
    return n;
  }

  struct session {
    bool committed = false;
    std::vector<base::Result<cspapplication::Message>> answers;
    base::Error run;
  };
  // One login of the enrolled controller (intent `n`); once committed the
  // controller sends `calls` one after another, then ends the connection.
  session Open(LoginApplicationHost& host, cspsessionhosts::LocalLoginConsent consent,
               std::uint8_t n, const std::vector<std::string>& calls = {}) {
    auto [controllerEnd, companionEnd] = testkit::ConnPair();
    std::shared_ptr<cspcarrier::Conn> conn(std::move(companionEnd));
    auto served = std::async(std::launch::async, [host = host.shared_from_this(), conn, consent,
                                                  clock = Clock()] {
      base::Error err = host->Run(base::Context::Background(), conn, consent, nullptr, 0s, clock);
      (void)conn->Close();
      return err;
    });
    auto intent = e.LoginIntent();
    intent.LoginIntentID = base::NullableBytes(base::Bytes(32, n));
    intent.AgentNonce = base::NullableBytes(base::Bytes(32, static_cast<std::uint8_t>(n + 0x80)));
    testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), intent,
                                e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
    session out;
    auto outcome = driver.RunToCommitted(*controllerEnd, *controllerEnd);
    if (outcome && outcome->committed) {
      out.committed = true;
      testkit::ApplicationController app(std::move(controllerEnd), driver.TakeChannel());
      int i = 0;
      for (const auto& call : calls) {
        const std::string id = "call-" + std::to_string(i++);
        out.answers.push_back(app.Request(id, cspapplication::MethodCall, base::AsBytes(call)));
      }
      app.CloseWrite();
      WaitClosed(app.Conn());
    } else {
      controllerEnd->CloseWrite();
      WaitClosed(*controllerEnd);
    }
    out.run = served.get();
    return out;
  }
  std::string StatusCall() const {
    return R"({"request_id":"call-0","operation":"session_status","arguments":{},)"
           R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
           std::to_string(*At(60000).UnixMillis()) + "}}";
  }
  std::string ExecRunCall() const {
    return R"({"request_id":"call-0","operation":"companion_exec_run","arguments":{"mode":"argv","command":["true"]},)"
           R"("deadline":{"kind":"execute_by","unix_ms":)" +
           std::to_string(*At(60000).UnixMillis()) +
           R"(},"idempotency_key":"key-exec-run-000001"})";
  }

  cspsessionhosts::testing::ContinuationScene scene;
  // The scene's store, which outlives every host of a test.
  const std::shared_ptr<cspsessionhosts::maintenanceContinuationStore> store{
      &scene.store, [](cspsessionhosts::maintenanceContinuationStore*) {}};
};

// Once the product connection was marked ready, its publication is no
// longer current: a continued Login is refused until the first channel has
// adopted the continuation, and granted after it without asking anybody.
TEST_F(LoginHostMaintenanceTest, AContinuedLoginAfterReadyIsGrantedOnlyOnceAdopted) {
  ASSERT_NO_FATAL_FAILURE(JoinAsContinuation(kContinued));
  auto host = Host(Config(), Maintenance());
  ASSERT_TRUE(host);
  person p(true, true, "view", false);

  scene.current = false;
  auto early = Open(*host, p.Consent(), 0x10);
  EXPECT_FALSE(early.committed);
  auto errors = bindings->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_ERROR(errors[0], cspsessionhosts::ErrMaintenanceContinuationUnavailable);

  scene.current = true;
  auto first = Open(*host, p.Consent(), 0x11, {StatusCall()});
  ASSERT_TRUE(first.committed) << first.run;
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_TRUE(first.answers[0]) << first.answers[0].error();
  EXPECT_EQ(AdoptionClaims(), 1u) << "the first channel did not adopt the continuation";

  scene.current = false;
  auto later = Open(*host, p.Consent(), 0x12, {StatusCall()});
  EXPECT_TRUE(later.committed) << later.run;
  EXPECT_EQ(AdoptionClaims(), 1u) << "a later channel adopted again";
  EXPECT_EQ(bindings->Errors().size(), 1u);
  EXPECT_TRUE(p.Seen().empty()) << "the person was asked";
}

// The channel's local access decides whether its carried-over policy may
// ask the local action dialog: media "view" with the agent allowed gets a
// policy that asks it (also for a function the source's document
// remembered under "all_actions"); with the agent not allowed the channel is
// refused while a dialog is there; without a dialog it is not consulted.
struct dialogRow {
  const char* name;
  bool agent;
  bool dialog;
  bool served;
};
void PrintTo(const dialogRow& r, std::ostream* os) { *os << r.name; }

class LoginHostMaintenanceDialogTest : public LoginHostMaintenanceTest,
                                       public ::testing::WithParamInterface<dialogRow> {};

TEST_P(LoginHostMaintenanceDialogTest, TheLocalAccessDecidesTheChannelsConfirmation) {
  const dialogRow& w = GetParam();
  // A grant that lets the agent run commands.
  shapeRequest = [](cspsupervisor::ConsentRequest& r) {
    r.EffectiveCapabilities = {"companion.exec"};
    r.Classifications = {{"companion.exec", "free_execution"}};
  };
  ASSERT_NO_FATAL_FAILURE(JoinAsContinuation({{w.agent, "view"}, "JOINA-23456", false}));
  auto c = Config();
  std::shared_ptr<actionDialogCaller> dialog;
  if (w.dialog) {
    dialog = std::make_shared<actionDialogCaller>(native);
    c.Caller = dialog;
  }
  auto host = Host(std::move(c), Maintenance());
  ASSERT_TRUE(host);
  person p(true, true, "view", false);
  auto opened = Open(*host, p.Consent(), 0x10, {ExecRunCall()});
  ASSERT_TRUE(opened.committed) << opened.run;
  EXPECT_TRUE(p.Seen().empty()) << "the Join's approval was not used";
  EXPECT_EQ(AdoptionClaims(), w.served ? 1u : 0u);
  if (!w.served) {
    EXPECT_ERROR(opened.run, cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  } else {
    ASSERT_EQ(opened.answers.size(), 1u);
    EXPECT_TRUE(opened.answers[0]) << opened.answers[0].error();
  }
  if (dialog) {
    auto asked = dialog->Asked();
    if (w.served) {
      ASSERT_EQ(asked.size(), 1u) << "the dialog was not asked: "
                                  << (opened.answers[0]
                                          ? std::string(base::AsString(opened.answers[0]->Payload))
                                          : std::string());
      EXPECT_EQ(asked[0].first, "JOINA-23456");
      EXPECT_EQ(asked[0].second, "companion_exec_run");
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoginHostMaintenanceDialogTest,
    ::testing::Values(dialogRow{"view with the agent allowed", true, true, true},
                      dialogRow{"the agent not allowed", false, true, false},
                      dialogRow{"the agent not allowed, no dialog", false, false, true}));

}  // namespace
}  // namespace cspcompanionruntime::login_host_bindings_test
