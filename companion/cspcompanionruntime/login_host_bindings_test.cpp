// The Login host's own bindings over a real supervisor, real runtime tables
// and real logins of the enrolled controller (testkit's LoginDriver): which
// way each Login's local consent goes, and what the committed channel gets
// (its local access and its signed connection receipt, verified by OpenSSL).
#include "companion/cspcompanionruntime/login_host_bindings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspconnectionreceipt/receipt_testing.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"
#include "companion/cspsessionhosts/maintenance_login_access.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/login_driver.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;

const csplocalaccess::Session kContinued{{true, "none"}, "MNTNC-23456", false};

// What one consent prompt showed.
struct shown {
  csploginflow::OfferSummary offer;
  cspsessionhosts::CooperativeCandidateOverview candidate;
  std::optional<cspsessionhosts::CooperativeAdmissionPrompt> cooperative;
  int others = 0;
  std::string label;
};

// The local person: records every prompt and answers with one choice.
class person {
 public:
  person(bool allow, bool agent, std::string media, bool receipt)
      : allow_(allow), agent_(agent), media_(std::move(media)), receipt_(receipt) {}
  cspsessionhosts::LocalLoginConsent Consent() {
    return [this](const base::Context&,
                  const cspsessionhosts::LoginConsentPrompt& p) -> std::tuple<bool, base::Error> {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(
            {p.Offer, p.Candidate, p.Cooperative, p.OtherConnections, ConnectionLabel(p.Access)});
      }
      if (!allow_) return {false, base::Error()};
      return {true, p.Access->SelectWithReceipt(agent_, media_, receipt_)};
    };
  }
  std::vector<shown> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const bool allow_, agent_;
  const std::string media_;
  const bool receipt_;
  std::mutex mu_;
  std::vector<shown> seen_;
};

// Continued maintenance as a test decides it.
class continuing final : public LoginHostMaintenance {
 public:
  explicit continuing(cspsessionhosts::continuedLogin answer) : answer_(std::move(answer)) {}
  cspsessionhosts::continuedLogin continuedLoginAccess(
      base::WallTime, const csploginflow::OfferSummary&,
      const cspsessionhosts::CooperativeCandidateOverview&) override {
    asked.fetch_add(1);
    return answer_;
  }
  base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>> maintenanceActionPolicy(
      const base::Context&, const base::Context&,
      std::shared_ptr<cspsessionhosts::maintenanceActionConfirmer>,
      const attachsupervisor::CommittedApplicationBinding&) override {
    return std::shared_ptr<cspapplicationlink::CallActionPolicy>();
  }
  std::atomic<int> asked{0};

 private:
  const cspsessionhosts::continuedLogin answer_;
};

// The bound native caller, also the product's continuation dialog.
class dialogCaller final : public cspcompanionrecords::testing::BoundNativeCaller,
                           public cspsessionhosts::maintenanceContinuationConfirmer {
 public:
  dialogCaller(std::shared_ptr<testkit::FakeNativeCaller> native, bool answer)
      : cspcompanionrecords::testing::BoundNativeCaller(std::move(native)), answer_(answer) {}
  base::Result<bool> ConfirmMaintenanceContinuation(const base::Context&,
                                                    const csplocalaccess::Session& access,
                                                    std::size_t attached, base::WallTime) override {
    std::lock_guard lock(mu);
    asked.push_back({access, attached});
    return answer_;
  }
  std::mutex mu;
  std::vector<std::pair<csplocalaccess::Session, std::size_t>> asked;

 private:
  const bool answer_;
};

void WaitClosed(cspcarrier::Conn& c) {
  std::uint8_t b[16];
  while (c.Read(b).n > 0) {
  }
}

class LoginHostBindingsTest : public cspsessionhosts::testing::EnrolledHostScene {
 protected:
  void SetUp() override {
    EnrolledHostScene::SetUp();
    native = std::make_shared<testkit::FakeNativeCaller>("link-none");
    native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
      return base::Result<std::string>(testkit::FakeNativeCaller::CompletedReply());
    };
    native->Now = [this] {
      return linkapi::SystemTime(std::chrono::milliseconds(*At(2000).UnixMillis()));
    };
  }
  void TearDown() override {
    EndKept();
    if (joinHost) joinHost->closeRuntime();
    EnrolledHostScene::TearDown();
  }

  // The runtime with room for three controllers and the cooperative pilot,
  // and the controller's enrolment at its boot with the OPAQUE setup.
  void Start(int maximumAttachments = 3) {
    ASSERT_NO_FATAL_FAILURE(StartRuntime(
        {.MaximumAttachments = maximumAttachments, .CooperativePilot = true, .Revision = 7}));
    cspsessionhosts::testing::EnrollAtBoot(e, *runtime, persistence.get());
  }

  // The controller joins through a Join host whose person chose `chosen`
  // (the testkit's run callbacks), as a product run's Join leaves it: the
  // attachment awaits its first channel and the Join's approval is kept.
  // With `maintenance` the run carries that continuation's admission.
  void JoinThroughTheJoinHost(
      const csplocalaccess::Session& chosen,
      std::optional<csplocalaccess::PresentationCard> card = std::nullopt,
      std::shared_ptr<cspsessionhosts::maintenanceJoinAdmission> maintenance = nullptr) {
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    cspsessionhosts::JoinHostConfig c = cspsessionhosts::testing::EnrolledJoinHostConfig(e, 4);
    joinHost = ASSERT_VALUE(cspsessionhosts::NewJoinHost(
        runtime, std::move(c),
        std::make_shared<testkit::FakeJoinRunCallbacks>(chosen, true, std::move(card))));

    cspsessionhosts::JoinEnrollmentConfig run;
    auto r = cspsessionhosts::testing::EnrolledConsentRequest(e);
    // The Login's authorisation keeps its windows in whole milliseconds, so
    // a Join asking for less exact ones is compared unequal and prompts.
    for (auto* w : {&r.IdleWindow, &r.ReconnectWindow, &r.ResumptionWindow})
      *w = std::chrono::duration_cast<std::chrono::milliseconds>(*w);
    if (shapeRequest) shapeRequest(r);
    run.Consent = std::move(r);
    run.Confirm = [](const base::Context&, const cspsessionhosts::JoinConsentPrompt& p)
        -> std::tuple<std::string, std::string, bool, base::Error> {
      return {p.SAS, "numeric_comparison", true, base::Error()};
    };
    run.Now = [now = e.now] { return now; };
    run.maintenance = std::move(maintenance);

    auto listener = ASSERT_VALUE(
        cspcarrier::TCPListener::Listen({*cspconnectioninfo::ParseIPAddress("127.0.0.1"), 0}));
    testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), e.fx.intent);
    std::jthread controller([&] {
      auto s = cspcarrier::DialTCP(base::Context::Background(), listener->Addr());
      ASSERT_TRUE(s) << s.error();
      ASSERT_FALSE(agent.RunToReadyAck(**s, **s));
      e.enrollAgent = std::make_unique<testkit::EnrollAgent>(e.password, e.agent, e.companion,
                                                             agent.TranscriptHash(),
                                                             agent.Keys().AgentConfirmation.view());
      ASSERT_FALSE(e.enrollAgent->RunOverStream(agent, **s, **s));
    });
    std::shared_ptr<cspcarrier::Conn> conn(
        ASSERT_VALUE(listener->Accept(base::Context::Background())));
    auto joined = joinHost->Run(conn, std::move(run));
    (void)conn->CloseWrite();
    controller.join();
    listener->Close();
    ASSERT_TRUE(joined) << joined.error();
    std::copy_n(joined->AttachmentID.view().begin(), 32, e.attachment.begin());
  }
  std::shared_ptr<cspsessionhosts::JoinHost> joinHost;
  // Changes the consent request the Join asks for, when set.
  std::function<void(cspsupervisor::ConsentRequest&)> shapeRequest;

  base::WallTime At(std::int64_t offsetMS) const {
    return base::WallTime::FromUnixMillis(*e.now.UnixMillis() + offsetMS);
  }
  std::function<base::WallTime()> Clock() const {
    return [at = At(2000)] { return at; };
  }

  cspsessionhosts::LoginApplicationConfig Config() {
    return cspsessionhosts::testing::EnrolledLoginConfig(
        e, std::make_shared<cspcompanionrecords::testing::BoundNativeCaller>(native), Clock());
  }
  std::shared_ptr<LoginApplicationHost> Host(
      cspsessionhosts::LoginApplicationConfig c,
      std::shared_ptr<LoginHostMaintenance> maintenance = nullptr) {
    bindings = testkit::FakeLoginHostBindings::Counting(
        NewLoginHostBindings({std::move(maintenance), nullptr}));
    auto h = NewLoginApplicationHost(runtime, std::move(c), bindings);
    EXPECT_TRUE(h) << testkit::ErrorOf(h);
    return h ? *h : nullptr;
  }

  // Another controller's attachment, admitted as the cooperative pilot
  // admits one (confirmed when one is attached already).
  void AttachAnother(std::uint8_t fill) {
    auto p = attachsupervisor::testing_util::SampleProposal();
    p.ControllerIdentity.fill(fill);
    p.ControllerPublicID = cspidentity::PublicID(100000000 + fill);
    if (runtime->CooperativeAdmissionOverview().SecondControllerWarningRequired) {
      auto prompt = ASSERT_VALUE(runtime->PrepareCooperativeAdmission(nullptr, p));
      ASSERT_FALSE(runtime->ConfirmCooperativeAdmission(prompt.Confirmation));
    }
    ASSERT_TRUE(runtime->supervisor()->Propose(p));
  }

  struct login {
    base::Error run;
    bool committed = false;
  };
  // One login of the enrolled controller (intent `n`, on the channel slot
  // `slot` when given); once committed the controller ends its session.
  // With `keep` a committed channel stays open until EndKept.
  login LogIn(LoginApplicationHost& host, cspsessionhosts::LocalLoginConsent consent,
              std::uint8_t n, std::optional<csploginflow::Bytes32> slot = std::nullopt,
              bool keep = false, bool recovery = false) {
    auto [controllerEnd, companionEnd] = testkit::ConnPair();
    std::shared_ptr<cspcarrier::Conn> conn(std::move(companionEnd));
    auto served = std::async(std::launch::async, [host = host.shared_from_this(), conn, consent,
                                                  clock = Clock()] {
      base::Error err = host->Run(base::Context::Background(), conn, consent, nullptr, 0s, clock);
      (void)conn->Close();
      return err;
    });
    auto intent = recovery ? e.RecoveryIntent() : e.LoginIntent();
    intent.LoginIntentID = base::NullableBytes(base::Bytes(32, n));
    intent.AgentNonce = base::NullableBytes(base::Bytes(32, static_cast<std::uint8_t>(n + 0x80)));
    if (slot) {
      intent.AttachmentHint = base::NullableBytes(base::ByteView(e.attachment));
      intent.ChannelSlotHint = base::NullableBytes(base::ByteView(*slot));
    }
    testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), intent,
                                e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
    login out;
    auto outcome = driver.RunToCommitted(*controllerEnd, *controllerEnd);
    if (outcome && outcome->committed && keep) {
      out.committed = true;
      auto app = std::make_unique<testkit::ApplicationController>(std::move(controllerEnd),
                                                                  driver.TakeChannel());
      // The controller learns of the commit before the companion adopts the
      // attachment and binds the channel's local access; the host answers
      // calls only after both, so an answer is the sign that the next Login
      // can find them.
      auto answer = app->Request(
          "ready", cspapplication::MethodCall,
          base::AsBytes(
              std::string(R"({"request_id":"ready","operation":"companion_exec_read",)") +
              R"("arguments":{"process_ref":"p-1"},"deadline":{"kind":"controller_wait_until","unix_ms":)" +
              std::to_string(*At(60000).UnixMillis()) + "}}"));
      EXPECT_TRUE(answer) << "login " << int(n) << ": " << answer.error();
      kept.push_back({std::move(app), std::move(served)});
      return out;
    }
    if (outcome && outcome->committed) {
      out.committed = true;
      testkit::ApplicationController app(std::move(controllerEnd), driver.TakeChannel());
      auto answer = app.Request(
          "end", cspapplication::MethodCall,
          base::AsBytes(
              std::string(
                  R"({"request_id":"end","operation":"session_end","arguments":{"reason":"done"},)") +
              R"("idempotency_key":"key-session-end-0001","deadline":{"kind":"execute_by","unix_ms":)" +
              std::to_string(*At(60000).UnixMillis()) + "}}"));
      EXPECT_TRUE(answer) << "login " << int(n) << ": " << answer.error();
      if (answer) {
        auto result = linkapi::ReadResult(base::AsString(answer->Payload));
        EXPECT_TRUE(result && result->State == "completed")
            << "login " << int(n) << ": " << base::AsString(answer->Payload);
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
  // Closes the kept channels; their runs' results.
  std::vector<base::Error> EndKept() {
    std::vector<base::Error> out;
    for (auto& k : kept) {
      k.app->CloseWrite();
      WaitClosed(k.app->Conn());
      out.push_back(k.served.get());
    }
    kept.clear();
    return out;
  }
  struct keptChannel {
    std::unique_ptr<testkit::ApplicationController> app;
    std::future<base::Error> served;
  };
  std::vector<keptChannel> kept;

  std::shared_ptr<testkit::FakeLoginHostBindings> bindings;
  std::shared_ptr<testkit::FakeNativeCaller> native;
};

// A first Login prompts (no cooperative prompt with nobody else attached);
// a reconnect on its channel slot is re-keyed without a prompt and keeps
// the label; a Login on a new slot prompts again.
TEST_F(LoginHostBindingsTest, AReconnectIsRekeyedAndANewChannelPromptsAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  auto host = Host(Config());
  ASSERT_TRUE(host);
  person p(true, true, "view", false);
  auto first = LogIn(*host, p.Consent(), 0x10, std::nullopt, true);
  ASSERT_TRUE(first.committed) << first.run;
  ASSERT_EQ(p.Seen().size(), 1u);
  const shown asked = p.Seen()[0];
  EXPECT_FALSE(asked.cooperative);
  EXPECT_EQ(asked.others, 0);
  EXPECT_EQ(asked.candidate.AttachmentID, e.attachment);

  auto again = LogIn(*host, p.Consent(), 0x11, asked.offer.ChannelSlotID, true);
  EXPECT_TRUE(again.committed) << again.run;
  EXPECT_EQ(p.Seen().size(), 1u) << "the reconnect was asked";
  EndKept();

  auto fresh = LogIn(*host, p.Consent(), 0x12);
  EXPECT_TRUE(fresh.committed) << fresh.run;
  EXPECT_EQ(p.Seen().size(), 2u);
  EXPECT_EQ(bindings->Allowed(), 3);
  EXPECT_TRUE(bindings->Errors().empty());
}

// The first Login after the Join is approved without a prompt and takes the
// session the person chose at the Join (its receipt wish, which the prompt's
// answer here would not have, shows in the written receipt) and the card
// verified at the Join (the receipt names its person); the approval is
// spent, so the next Login on a new channel prompts.
TEST_F(LoginHostBindingsTest, TheFirstLoginAfterTheJoinTakesItsApproval) {
  const csplocalaccess::Session chosen{{true, "view"}, "JOINA-23456", true};
  csplocalaccess::PresentationCard card;
  card.Name = "Ada Example";
  card.Company = "Example Works";
  card.IssuedAt = At(-3600000);
  card.ValidUntil = At(86400000);
  ASSERT_FALSE(card.Validate());
  ASSERT_NO_FATAL_FAILURE(JoinThroughTheJoinHost(chosen, card));
  platform::ScratchDir scratch;
  const std::string directory = scratch.path() + "/receipts";
  auto c = Config();
  c.ConnectionReceiptDirectory = directory;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  person p(true, true, "interactive", false);
  auto first = LogIn(*host, p.Consent(), 0x10);
  ASSERT_TRUE(first.committed) << first.run;
  EXPECT_TRUE(p.Seen().empty()) << "the Join's approval was not used";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u) << "the Join's session did not ask for its receipt";
  const std::string text = cspconnectionreceipt::testing::ReadWhole(files[0]);
  EXPECT_NE(text.find(R"("person_name": "Ada Example")"), std::string::npos)
      << "the Join's card did not reach the channel:\n"
      << text;

  auto second = LogIn(*host, p.Consent(), 0x11);
  EXPECT_TRUE(second.committed) << second.run;
  EXPECT_EQ(p.Seen().size(), 1u);
  EXPECT_TRUE(bindings->Errors().empty());
}

// A plain refusal by the person is "not allowed" without an error.
TEST_F(LoginHostBindingsTest, ARefusalCarriesNoError) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  auto host = Host(Config());
  ASSERT_TRUE(host);
  person p(false, false, "", false);
  auto refused = LogIn(*host, p.Consent(), 0x10);
  EXPECT_FALSE(refused.committed);
  EXPECT_EQ(p.Seen().size(), 1u);
  EXPECT_EQ(bindings->Allowed(), 0);
  EXPECT_TRUE(bindings->Errors().empty());
}

// With two other controllers attached under a limit of three, the prompt
// carries the cooperative admission (a copy of the candidate) and counts
// them; the allowed Login's confirmation admits it. A later Login of the
// now attached controller needs no cooperative prompt.
TEST_F(LoginHostBindingsTest, ASecondControllerGetsTheCooperativePrompt) {
  ASSERT_NO_FATAL_FAILURE(Start(3));
  ASSERT_NO_FATAL_FAILURE(AttachAnother(0x71));
  ASSERT_NO_FATAL_FAILURE(AttachAnother(0x72));
  auto host = Host(Config());
  ASSERT_TRUE(host);
  person p(true, true, "view", false);
  auto first = LogIn(*host, p.Consent(), 0x10, std::nullopt, true);
  ASSERT_TRUE(first.committed) << first.run;
  ASSERT_EQ(p.Seen().size(), 1u);
  const shown asked = p.Seen()[0];
  ASSERT_TRUE(asked.cooperative);
  EXPECT_EQ(asked.others, 2);
  EXPECT_EQ(asked.cooperative->Overview.ActiveAttachments.size(), 2u);
  EXPECT_EQ(asked.cooperative->Candidate, asked.candidate);
  EXPECT_EQ(asked.cooperative->Candidate.AttachmentID, e.attachment);

  auto second = LogIn(*host, p.Consent(), 0x11);
  EXPECT_TRUE(second.committed) << second.run;
  ASSERT_EQ(p.Seen().size(), 2u);
  EXPECT_FALSE(p.Seen()[1].cooperative) << "the attached controller was warned about itself";
  EXPECT_EQ(p.Seen()[1].others, 2);
  EndKept();
}

// A recovery Login retires the attachment its enrolment left waiting for
// the acknowledgement: with that attachment the only active one, the person
// is not warned about the controller it replaces and it is not counted;
// with another controller active instead, the cooperative prompt is shown.
struct retiringRow {
  const char* name;
  bool retiredActive;  // else another controller is the active one
  bool cooperative;
  int others;
};
void PrintTo(const retiringRow& r, std::ostream* os) { *os << r.name; }

class LoginHostRetiringTest : public LoginHostBindingsTest,
                              public ::testing::WithParamInterface<retiringRow> {};

TEST_P(LoginHostRetiringTest, ALoginRetiringTheAttachedOneGetsNoCooperativePrompt) {
  const retiringRow& w = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      StartRuntime({.MaximumAttachments = 3, .CooperativePilot = true, .Revision = 7}));
  const auto boot = runtime->supervisor()->BootGeneration();
  std::copy(boot.bytes().begin(), boot.bytes().end(), e.boot.begin());
  ASSERT_FALSE(e.Enroll(*persistence, testkit::VaultEnrollment::Until::kReceipt));
  auto store = ASSERT_VALUE(cspsupervisor::NewVaultLoginStore(
      std::shared_ptr<cspsupervisor::VaultPersistence>(std::shared_ptr<void>(), persistence.get()),
      e.fx.companionKey.privateKey.view()));
  ASSERT_FALSE(store.PersistOpaqueServerSetup(e.now, e.setup));
  if (w.retiredActive) {
    ASSERT_TRUE(
        runtime->supervisor()->ProposeReserved(attachsupervisor::AttachmentID(e.attachment), boot,
                                               attachsupervisor::testing_util::SampleProposal()));
  } else {
    ASSERT_NO_FATAL_FAILURE(AttachAnother(0x71));
  }
  ASSERT_TRUE(runtime->CooperativeAdmissionOverview().SecondControllerWarningRequired);

  auto host = Host(Config());
  ASSERT_TRUE(host);
  person p(false, false, "", false);
  auto refused = LogIn(*host, p.Consent(), 0x10, std::nullopt, false, true);
  EXPECT_FALSE(refused.committed);
  const auto seen = p.Seen();
  ASSERT_EQ(seen.size(), 1u) << refused.run;
  EXPECT_EQ(attachsupervisor::AttachmentID(seen[0].offer.RetiredAttachmentID),
            attachsupervisor::AttachmentID(e.attachment));
  EXPECT_EQ(seen[0].cooperative.has_value(), w.cooperative);
  EXPECT_EQ(seen[0].others, w.others);
  EXPECT_TRUE(bindings->Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoginHostRetiringTest,
    ::testing::Values(retiringRow{"the retired attachment active", true, false, 0},
                      retiringRow{"another controller active", false, true, 1}));

// Continued maintenance: alone it is approved without asking anybody; with
// another controller attached the continuation confirmer decides (a
// refusal is no error), and without one the Login fails.
struct continuedRow {
  const char* name;
  bool another;
  std::optional<bool> confirmer;  // none: the caller offers no dialog
  bool committed;
  base::Error want;
};
void PrintTo(const continuedRow& r, std::ostream* os) { *os << r.name; }

class LoginHostContinuedTest : public LoginHostBindingsTest,
                               public ::testing::WithParamInterface<continuedRow> {};

TEST_P(LoginHostContinuedTest, ContinuedMaintenanceGoesToItsConfirmerBesideAnotherController) {
  const continuedRow& w = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(3));
  if (w.another) {
    ASSERT_NO_FATAL_FAILURE(AttachAnother(0x71));
  }
  auto maintenance =
      std::make_shared<continuing>(cspsessionhosts::continuedLogin{kContinued, true, {}});
  auto c = Config();
  std::shared_ptr<dialogCaller> dialog;
  if (w.confirmer) {
    dialog = std::make_shared<dialogCaller>(native, *w.confirmer);
    c.Caller = dialog;
  }
  auto host = Host(std::move(c), maintenance);
  ASSERT_TRUE(host);
  person p(true, true, "view", false);
  auto done = LogIn(*host, p.Consent(), 0x10);
  EXPECT_EQ(done.committed, w.committed) << done.run;
  EXPECT_TRUE(p.Seen().empty()) << "the person was asked";
  EXPECT_EQ(maintenance->asked.load(), 1);
  const auto errors = bindings->Errors();
  if (w.want) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_ERROR(errors[0], w.want);
  } else {
    EXPECT_TRUE(errors.empty());
  }
  if (dialog) {
    std::lock_guard lock(dialog->mu);
    ASSERT_EQ(dialog->asked.size(), 1u);
    EXPECT_EQ(dialog->asked[0].first, kContinued);
    EXPECT_EQ(dialog->asked[0].second, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoginHostContinuedTest,
    ::testing::Values(continuedRow{"alone", false, std::nullopt, true, {}},
                      continuedRow{"beside another, confirmed", true, true, true, {}},
                      continuedRow{"beside another, refused", true, false, false, {}},
                      continuedRow{"beside another, no confirmer", true, std::nullopt, false,
                                   cspsessionhosts::ErrMaintenanceContinuationUnavailable}));

// A host that requires a customer runtime refuses a Login that neither a
// join approval nor re-keyed access brings an admission for, before asking.
TEST_F(LoginHostBindingsTest, ARequiredCustomerRuntimeWithoutAdmissionRefusesTheLogin) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  auto c = Config();
  c.requireCustomerRuntime = true;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  person p(true, true, "view", false);
  auto refused = LogIn(*host, p.Consent(), 0x10);
  EXPECT_FALSE(refused.committed);
  EXPECT_TRUE(p.Seen().empty());
  const auto errors = bindings->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_ERROR(errors[0], cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
}

// The receipt callback refuses a session without the receipt wish, a host
// without a receipt directory and an ended context, before any look-up.
TEST_F(LoginHostBindingsTest, TheReceiptCallbackNeedsAChosenReceiptADirectoryAndALiveContext) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  platform::ScratchDir scratch;
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  struct row {
    const char* name;
    bool receipt;
    bool directory;
    bool endedContext;
  };
  const std::vector<row> rows = {
      {"no receipt chosen", false, true, false},
      {"no directory", true, false, false},
      {"an ended context", true, true, true},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto c = Config();
    if (w.directory) c.ConnectionReceiptDirectory = scratch.path() + "/receipts";
    auto host = Host(std::move(c));
    ASSERT_TRUE(host);
    auto hooks = NewLoginHostBindings()->hooks(*host);
    ASSERT_TRUE(hooks.ConnectionReceipt);
    cspcustomeraccess::LocalSession session{{true, "view"}, "ABCDE-23456", w.receipt};
    EXPECT_RESULT_ERROR(
        hooks.ConnectionReceipt(w.endedContext ? ended.ctx : base::Context::Background(),
                                attachsupervisor::CommittedApplicationBinding{}, session),
        ErrSelectedReceiptUnavailable);
    host->closeRuntime();
  }
}

// A Login whose person chose a receipt: the channel writes it into the
// host's directory, signed with the companion's key, and OpenSSL verifies
// both blocks under that key.
TEST_F(LoginHostBindingsTest, AChosenReceiptIsWrittenAndVerifiesWithTheCompanionKey) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  platform::ScratchDir scratch;
  const std::string directory = scratch.path() + "/receipts";
  auto c = Config();
  c.ConnectionReceiptDirectory = directory;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  person p(true, true, "view", true);
  auto done = LogIn(*host, p.Consent(), 0x10);
  ASSERT_TRUE(done.committed) << done.run;
  EXPECT_FALSE(done.run) << done.run;

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = cspconnectionreceipt::testing::ReadWhole(files[0]);
  const std::string key = "\"signer_public_key_ed25519\": \"" +
                          base::EncodeBase64url(base::ByteView(e.fx.companionKey.publicKey)) + "\"";
  EXPECT_NE(text.find(key), std::string::npos) << "not signed by the companion's key:\n" << text;
  auto checked = cspconnectionreceipt::testing::VerifyWithTools(files[0], scratch.path());
  EXPECT_EQ(checked["start_verifies"], "1");
  EXPECT_EQ(checked["end_present"], "1");
  EXPECT_EQ(checked["end_verifies"], "1");
  EXPECT_EQ(checked["end_sha256_ok"], "1");
}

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

// The receipt signer signs with the whole 64-byte key and refuses any other
// length (a closed host's wiped copy is empty).
TEST(LoginHostReceiptSigner, SignsWithTheWholeKeyOnly) {
  testkit::VaultEnrollment e;
  const base::ByteView key = e.fx.companionKey.privateKey.view();
  const base::Bytes message =
      base::ToBytes(std::string("QS connection receipt start v1") + '\0' + "{}");
  auto signature = ASSERT_VALUE(signConnectionReceipt(key, message));
  EXPECT_TRUE(base::crypto::Ed25519Verify(e.fx.companionKey.publicKey, message, signature));
  const base::Bytes longer = [&] {
    base::Bytes b(key.begin(), key.end());
    b.push_back(0);
    return b;
  }();
  for (const base::ByteView wrong : {base::ByteView(), key.first(32), base::ByteView(longer)}) {
    SCOPED_TRACE(wrong.size());
    EXPECT_RESULT_ERROR(signConnectionReceipt(wrong, message), ErrReceiptSignerUnavailable);
  }
}

}  // namespace
}  // namespace cspcompanionruntime
