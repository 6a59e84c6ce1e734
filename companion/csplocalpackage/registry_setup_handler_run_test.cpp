// The registry setup exchange past "prepare", over both origins: a direct
// registry session of the package's companion and a committed channel of
// its supervisor. The selected Registry is the fake registry; the relay it
// names accepts no connection, so a started run fails before its route is
// published.
#include "companion/csplocalpackage/registry_setup_handler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/testing/scripted_random.h"
#include "companion/agentapi/schema.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspapplication/server.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/external_registry_selection.h"
#include "companion/cspcompanionrecords/external_registry_testing.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/application_controller.h"
#include "testkit/application_fakes.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_relay.h"
#include "testkit/fake_startup_tracker.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;
using Peer = attachsupervisor::CompanionSupervisorTestPeer;

cspsessionhosts::LocalJoinConsent JoinAnswer() {
  return [](const base::Context&, const cspsessionhosts::JoinConsentPrompt&) {
    return std::tuple<std::string, std::string, bool, base::Error>{"join", "sas", true, {}};
  };
}
cspsessionhosts::LocalLoginConsent LoginAnswer() {
  return [](const base::Context&, const cspsessionhosts::LoginConsentPrompt&) {
    return std::tuple<bool, base::Error>{true, {}};
  };
}

// Where a setup's requests come from: a direct registry session, a committed
// channel whose handler is called as the application server calls it, or a
// controller on that channel served by the real application server.
enum class OriginKind { kDirect, kChannel, kController };

std::string OriginName(const ::testing::TestParamInfo<OriginKind>& p) {
  switch (p.param) {
    case OriginKind::kDirect:
      return "Direct";
    case OriginKind::kChannel:
      return "Channel";
    case OriginKind::kController:
      return "Controller";
  }
  return "Unknown";
}

// The request as a controller writes it.
std::string SetupPayload(const cspapplication::RegistrySetupRequest& r) {
  const auto quoted = [](std::string_view text) { return testkit::TrustFactory::JSONText(text); };
  std::string out = "{" + quoted("action") + ":" + quoted(r.Action) + "," + quoted("setup_id") +
                    ":" + quoted(r.SetupID);
  if (r.Action == "prepare") out += "," + quoted("public_registry") + ":" + r.PublicRegistry.Text;
  if (r.Action == "authorize") out += "," + quoted("grant") + ":" + quoted(r.Grant);
  return out + "}";
}

// The controller's end of an application channel served by the real server,
// whose registry setup requests reach the package's handler. Each request
// goes out under its own identifier and is answered when its response is
// read, so several may wait at once.
class ServedController {
 public:
  ServedController(std::shared_ptr<cspapplication::Server> server,
                   std::unique_ptr<testkit::ApplicationController> c)
      : server_(std::move(server)), controller_(std::move(c)) {
    served_ = std::async(std::launch::async,
                         [s = server_] { return s->Serve(base::Context::Background()); });
    reader_ = std::thread([this] { readAnswers(); });
  }
  ~ServedController() {
    end();
    reader_.join();
    (void)served_.get();
  }
  base::Result<std::string> call(const cspapplication::RegistrySetupRequest& r) {
    std::future<base::Result<std::string>> answer;
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (ended_) return base::Fail("channel ended");
      id = "setup-" + std::to_string(++next_);
      answer = waiting_[id].get_future();
      const std::string payload = SetupPayload(r);
      if (controller_->SendRequest(id, cspapplication::MethodRegistrySetup,
                                   base::AsBytes(payload))) {
        waiting_.erase(id);
        return base::Fail("request not sent");
      }
    }
    return answer.get();
  }
  // The controller hangs up: the server ends the channel.
  void end() {
    std::lock_guard lock(mu_);
    controller_->Close();
  }

 private:
  void readAnswers() {
    while (true) {
      auto m = controller_->Read();
      std::lock_guard lock(mu_);
      if (!m) {
        ended_ = true;
        for (auto& [id, promise] : waiting_) promise.set_value(base::Fail(m.error()));
        waiting_.clear();
        return;
      }
      auto it = waiting_.find(m->RequestID);
      if (it == waiting_.end()) continue;
      if (m->Kind == cspapplication::KindResponse)
        it->second.set_value(std::string(base::AsString(m->Payload)));
      else if (m->ErrorCode == "SERVICE_UNAVAILABLE")
        it->second.set_value(base::Fail(cspapplication::ErrRegistrySetup));
      else
        it->second.set_value(base::Fail("application error " + m->ErrorCode));
      waiting_.erase(it);
    }
  }

  std::shared_ptr<cspapplication::Server> server_;
  std::unique_ptr<testkit::ApplicationController> controller_;
  std::future<base::Error> served_;
  std::thread reader_;
  std::mutex mu_;
  bool ended_ = false;
  int next_ = 0;
  std::map<std::string, std::promise<base::Result<std::string>>> waiting_;
};

// One origin of setups: how its requests reach the package and how it ends.
struct Origin {
  std::string name;
  std::function<base::Result<std::string>(const cspapplication::RegistrySetupRequest&)> call;
  std::function<void()> end;
};

class RegistrySetupRunTest : public cspcompanionrecords::testing_util::ExternalRegistryScene,
                             public ::testing::WithParamInterface<OriginKind> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ExternalRegistryScene::SetUp());
    selection = Selection();
    selected = ASSERT_VALUE(cspcompanionrecords::VerifyExternalRegistrySelectionAt(
        base::AsBytes(selection), AtMS(nowMS)));
    testkit::FakeRegistry::SecurityNode node{
        cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                              cspconnectioninfo::kCarrierWSS, 4433,
                                              cspcarrier::testing::PrivateProfile("relay.test")),
        base::ToBytes(selected.ManifestSHA256())};
    node.issuedAtMS = nowMS - 30000;
    node.expiresAtMS = selected.MaximumStatementExpiryMS();
    registry.SetSecurityNode(node);

    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = root.path();
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    cspcompanionrecords::Settings initial = cspcompanionrecords::DefaultSettings();
    initial.MaximumAttachments = 3;
    initial.CooperativePilot = true;
    config.InitialSettings = initial;
    pkg = ASSERT_VALUE(openLocalPackage(nullptr, std::move(config)));
    base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
    companion = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
        pkg->vault(), pkg->authority().get(), cspidentity::Realm("test.realm"),
        cspidentity::PublicID(123456789), "Front desk", &seed, [&] { return AtMS(issuedMS); }));
    const cspcompanionrecords::MaintenanceInstant start{std::chrono::milliseconds(nowMS)};
    auto run = ASSERT_VALUE(cspsessionhosts::newMaintenanceProductRunConfigOn(
        clock, start, start + 1h, JoinAnswer(), LoginAnswer(), caller));
    run = run.WithStartupProgress(tracker);
    ASSERT_NO_FATAL_FAILURE(MakeOrigin(GetParam(), run));
  }
  void TearDown() override {
    if (channelCtx) channelCtx->cancel();
    served.reset();
    if (pkg) {
      EXPECT_FALSE(pkg->Close());
    }
    ExternalRegistryScene::TearDown();
  }

  void MakeOrigin(OriginKind kind, const cspsessionhosts::ProductRunConfig& run) {
    if (kind == OriginKind::kDirect) {
      auto handler = pkg->directRegistrySetupHandler(run);
      ASSERT_NE(handler, nullptr);
      auto session =
          cspbootstrap::DirectRegistrySession::Open(base::Context::Background(), companion);
      origin = {"direct session",
                [handler, session](const cspapplication::RegistrySetupRequest& r) {
                  return handler(session->Context(), session, r);
                },
                [session] { session->close(); }};
      return;
    }
    auto handler = pkg->registrySetupHandler(run);
    ASSERT_NE(handler, nullptr);
    auto sup = pkg->runtime()->supervisor();
    auto consent = attachsupervisor::testing_util::CompleteConsent();
    consent.AuthorizedAt = AtMS(nowMS - 60000);
    consent.AuthorizationExpiry = AtMS(nowMS + 3600000);
    const auto handle =
        Peer::ServeProposal(*sup, 7, attachsupervisor::testing_util::SampleProposal(), consent)
            .second;
    ASSERT_FALSE(handle.IsZero());
    if (kind == OriginKind::kController) {
      auto pair = ASSERT_VALUE(testkit::NewApplicationChannelPair());
      cspapplication::ApplicationServerConfig config;
      config.Connection = pair.CompanionConn;
      config.Secure = pair.CompanionSecure;
      config.Ledger = cspapplication::NewResourceLedger();
      config.ChannelKey = handle;
      config.Dispatcher = std::make_shared<testkit::ScriptedDispatcher>();
      // The supervisor's own resolver, which the package outlives here.
      config.Resolver = std::shared_ptr<attachsupervisor::BindingResolver>(
          std::shared_ptr<void>(), pkg->runtime()->Resolver());
      config.Contracts = agentapi::ValidateContract;
      config.RegistrySetup = handler;
      config.Context = base::Context::Background();
      auto server = ASSERT_VALUE(cspapplication::Server::New(std::move(config)));
      served = std::make_unique<ServedController>(std::move(server), std::move(pair.Controller));
      ServedController* controller = served.get();
      origin = {"application controller",
                [controller](const cspapplication::RegistrySetupRequest& r) {
                  return controller->call(r);
                },
                [controller] { controller->end(); }};
      return;
    }
    // The application server's context: it ends with the channel's server.
    channelCtx.emplace(base::WithCancel(base::Context::Background()));
    const base::Context ctx = channelCtx->ctx;
    origin = {"application channel",
              [handler, ctx,
               handle](const cspapplication::RegistrySetupRequest& r) -> base::Result<std::string> {
                auto answer = handler(ctx, handle, r);
                if (!answer) return base::Fail(answer.error());
                return std::string(base::AsString(*answer));
              },
              [this] { channelCtx->cancel(); }};
  }

  // "prepare" answered; the grant the account service would give for the
  // endpoint it names.
  struct preparedSetup {
    std::string id;
    std::string grant;
    cspconnectioninfo::AccountServiceAdmissionBinding binding;
  };
  preparedSetup Prepare(char idDigit = 'd') {
    preparedSetup out;
    out.id = std::string(32, idDigit);
    auto text = origin.call({"prepare", out.id, {selection}, ""});
    EXPECT_TRUE(text) << text.error();
    if (!text) return out;
    auto answer = cspapplication::ParseRegistrySetupResponse(*text);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return out;
    EXPECT_EQ(answer->State, "prepared");
    auto proof = base::DecodeBase64Strict(answer->EndpointProof, 8192);
    auto copy = cspconnectioninfo::DecodeCopy(answer->ConnectionInfo);
    EXPECT_TRUE(proof.has_value());
    EXPECT_TRUE(copy) << copy.error();
    if (!proof || !copy) return out;
    cspconnectioninfo::AccountServiceAdmissionBinding binding;
    EXPECT_GE(copy->body.Companion.IdentityKey.size(), 32u);
    std::copy_n(copy->body.Companion.IdentityKey.data(), 32, binding.EndpointPublicKey.begin());
    const auto digest = base::crypto::Sha256(*proof);
    std::copy(digest.begin(), digest.end(), binding.AdmissionProofSHA256.begin());
    binding.ProductRole = "qs-companion";
    binding.Operation = std::string(cspconnectioninfo::kOperationRendezvousEndpoint);
    out.grant = ServiceGrant(selected, binding, nowMS / 1000 - 10);
    out.binding = binding;
    return out;
  }
  base::Result<std::string> Authorize(const preparedSetup& s, const std::string& grant) {
    return origin.call({"authorize", s.id, {}, grant});
  }
  // The setup's entry on the start-up display, once the setup finished it:
  // by then its scope is closed and its run directory removed. A started
  // setup's run finishes it first, as every product connection run does.
  void WaitSetupEnded(std::size_t finishes = 1) {
    auto attempt = tracker->Latest();
    ASSERT_NE(attempt, nullptr);
    ASSERT_TRUE(attempt->WaitFinishes(finishes));
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(5 * 3600 * 1000000000LL);
  std::shared_ptr<linkapi::Caller> caller = std::make_shared<testkit::FakeNativeCaller>("session");
  std::shared_ptr<testkit::FakeStartupTracker> tracker =
      std::make_shared<testkit::FakeStartupTracker>();
  platform::ScratchDir root;
  std::string selection;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust selected;
  std::unique_ptr<LocalPackage> pkg;
  cspidentity::Binding companion;
  std::optional<base::CancelableContext> channelCtx;
  std::unique_ptr<ServedController> served;
  Origin origin;
};

INSTANTIATE_TEST_SUITE_P(BothOrigins, RegistrySetupRunTest,
                         ::testing::Values(OriginKind::kDirect, OriginKind::kChannel), OriginName);

TEST_P(RegistrySetupRunTest, TheOriginEndingWhilePreparedClosesTheScope) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  EXPECT_EQ(pkg->externalScopeCount(), 1u);
  EXPECT_FALSE(std::filesystem::is_empty(pkg->RunRoot()));
  origin.end();
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded());
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
}

TEST_P(RegistrySetupRunTest, AStopOnTheDisplayGivesAPreparedSetupUp) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  auto attempt = tracker->Latest();
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(attempt->Stop());
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded());
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
  EXPECT_RESULT_ERROR(Authorize(setup, setup.grant), cspapplication::ErrRegistrySetup);
}

TEST_P(RegistrySetupRunTest, AGrantForAnotherEndpointIsRefusedAndTheSetupStays) {
  const auto setup = Prepare();
  const auto other = Prepare('e');
  ASSERT_FALSE(setup.grant.empty());
  ASSERT_FALSE(other.grant.empty());
  EXPECT_RESULT_ERROR(Authorize(setup, other.grant), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(Authorize(setup, ""), cspapplication::ErrRegistrySetup);
  EXPECT_EQ(pkg->externalSetupCount(), 2u);
  EXPECT_EQ(pkg->externalScopeCount(), 2u);
  auto cancelled = ASSERT_VALUE(origin.call({"cancel", setup.id, {}, ""}));
  EXPECT_NE(cancelled.find("\"cancelled\""), std::string::npos);
  EXPECT_EQ(pkg->externalSetupCount(), 1u);
}

// Two "authorize" requests with the grant wait for the one run's readiness;
// the run fails before its route is published, so both are refused, and the
// setup, its scope and run directory are gone.
TEST_P(RegistrySetupRunTest, ARunFailingBeforePublicationAnswersEveryWaitingAuthorize) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  auto first = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  auto second = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  EXPECT_RESULT_ERROR(first.get(), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(second.get(), cspapplication::ErrRegistrySetup);
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded(2));
  EXPECT_EQ(pkg->externalSetupCount(), 0u);
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
  // The run went as far as the selected Registry's ticket for its endpoint.
  ASSERT_TRUE(registry.WaitForIdle());
  std::size_t tickets = 0;
  std::string operations;
  for (const auto& c : registry.Connections()) {
    tickets += c.operation == "rendezvous_ticket";
    operations += c.operation + (c.refusal.empty() ? "" : "(" + c.refusal + ")") + " ";
  }
  EXPECT_GE(tickets, 1u) << operations;
  EXPECT_RESULT_ERROR(Authorize(setup, setup.grant), cspapplication::ErrRegistrySetup);
}

// Two "authorize" requests and the origin's end at once: whichever wins,
// everything the setup made goes, and the package closes cleanly.
TEST_P(RegistrySetupRunTest, AuthorizeRacingTheOriginsEndLeavesNothing) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto a = std::async(std::launch::async, [&] {
    start.wait();
    return Authorize(setup, setup.grant);
  });
  auto b = std::async(std::launch::async, [&] {
    start.wait();
    return Authorize(setup, setup.grant);
  });
  auto end = std::async(std::launch::async, [&] {
    start.wait();
    origin.end();
  });
  go.set_value();
  end.get();
  // The run cannot publish (its relay is unreachable): both are refused.
  EXPECT_RESULT_ERROR(a.get(), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(b.get(), cspapplication::ErrRegistrySetup);
  // The close waits for the setup's tasks (its run's or its origin's).
  EXPECT_FALSE(pkg->Close());
  EXPECT_EQ(pkg->externalSetupCount(), 0u);
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  pkg.reset();
}

// A started run held at the selected Registry's ticket exchange: another
// grant is refused at once, a second "authorize" with the grant waits with
// the first, and stopping the attempt on the display ends the run, answers
// both and removes the setup.
TEST_P(RegistrySetupRunTest, AStopOnTheDisplayEndsAStartedRun) {
  // Another setup of the origin, prepared first, which the stop leaves alone.
  const auto bystander = Prepare('f');
  const auto setup = Prepare();
  ASSERT_FALSE(bystander.grant.empty());
  ASSERT_FALSE(setup.grant.empty());
  auto attempt = tracker->Latest();
  ASSERT_NE(attempt, nullptr);
  registry.SetFault({testkit::RegistryFault::kHold, {}, 0, "rendezvous_ticket", 1});
  auto first = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  ASSERT_TRUE(registry.WaitForFaults(1, std::chrono::minutes(1)));

  // The same endpoint under a grant issued at another time: valid, but not
  // the one the run was started with.
  const std::string regrant = ServiceGrant(selected, setup.binding, nowMS / 1000 - 20);
  ASSERT_NE(regrant, setup.grant);
  EXPECT_RESULT_ERROR(Authorize(setup, regrant), cspapplication::ErrRegistrySetup);
  auto second = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  EXPECT_TRUE(attempt->Stop());
  EXPECT_RESULT_ERROR(first.get(), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(second.get(), cspapplication::ErrRegistrySetup);
  registry.ReleaseHeld();
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded(2));
  EXPECT_EQ(pkg->externalSetupCount(), 1u);
  EXPECT_EQ(pkg->externalScopeCount(), 1u);
}

// After "authorize" started the run, the origin's end refuses the waiting
// answer but leaves the run going: once the selected Registry answers its
// ticket, it dials the relay (a listener here, which then hangs up).
TEST_P(RegistrySetupRunTest, TheOriginsEndAfterTheStartLeavesTheRunGoing) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  testkit::FakeRegistry::SecurityNode node{
      cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                            cspconnectioninfo::kCarrierWSS, ntohs(address.sin_port),
                                            cspcarrier::testing::PrivateProfile("relay.test")),
      base::ToBytes(selected.ManifestSHA256())};
  node.issuedAtMS = nowMS - 30000;
  node.expiresAtMS = selected.MaximumStatementExpiryMS();
  registry.SetSecurityNode(node);

  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  registry.SetFault({testkit::RegistryFault::kHold, {}, 0, "rendezvous_ticket", 1});
  auto first = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  ASSERT_TRUE(registry.WaitForFaults(1, std::chrono::minutes(1)));
  origin.end();
  EXPECT_RESULT_ERROR(first.get(), cspapplication::ErrRegistrySetup);
  EXPECT_EQ(pkg->externalScopeCount(), 1u);

  registry.ReleaseHeld();
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 60000), 1) << "the run never dialled its relay";
  const int dialled = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(dialled, 0);
  if (dialled >= 0) ::close(dialled);
  ::close(listener);
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded(2));
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
}

// The scope closed at once by its run's end, by the origin watch and by the
// owner package's close: it closes once and the owner's close succeeds.
TEST_P(RegistrySetupRunTest, TheRunTheOriginAndTheOwnerCloseTheScopeAtOnce) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto authorize = std::async(std::launch::async, [&] {
    start.wait();
    return Authorize(setup, setup.grant);
  });
  auto end = std::async(std::launch::async, [&] {
    start.wait();
    origin.end();
  });
  auto close = std::async(std::launch::async, [&] {
    start.wait();
    return pkg->Close();
  });
  go.set_value();
  EXPECT_RESULT_ERROR(authorize.get(), cspapplication::ErrRegistrySetup);
  end.get();
  EXPECT_FALSE(close.get());
  EXPECT_EQ(pkg->externalSetupCount(), 0u);
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  pkg.reset();
}

// The selected Registry's security node is a working fake relay (product
// mode, tickets of the fake registry checked), so a started run opens its
// relay and publishes its route there.
class RegistrySetupPublishedTest : public RegistrySetupRunTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegistrySetupRunTest::SetUp());
    testkit::FakeRelayOptions o;
    o.verifyTicket = true;
    o.ticketAudience = registry.Audience();
    o.ticketKeyID = trust.RegistryKeyID(testkit::FakeRegistry::kPreferredKeyName, o.ticketAudience);
    o.ticketPublicKey = base::ToBytes(trust.PublicKey(testkit::FakeRegistry::kPreferredKeyName));
    o.boundReleaseText = base::EncodeBase64url(trust.SignRelease(
        "root-a", trust.ReleaseBody("root-a", "qs-relay", testkit::TrustFactory::kTestRelayMinimum,
                                    {{"qs-companion", 1}})));
    o.boundSigningKey =
        base::ToBytes(trust.Key(testkit::FakeRegistry::kPreferredKeyName).privateKey.view());
    relay = ASSERT_VALUE(testkit::FakeRelay::Start(o));
    testkit::FakeRegistry::SecurityNode node{
        cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "", relay->Port(),
                                              std::nullopt),
        base::ToBytes(selected.ManifestSHA256())};
    node.issuedAtMS = nowMS - 30000;
    node.expiresAtMS = selected.MaximumStatementExpiryMS();
    registry.SetSecurityNode(node);
  }
  void TearDown() override {
    RegistrySetupRunTest::TearDown();
    relay.reset();
  }
  std::unique_ptr<testkit::FakeRelay> relay;
};

INSTANTIATE_TEST_SUITE_P(BothOrigins, RegistrySetupPublishedTest,
                         ::testing::Values(OriginKind::kDirect, OriginKind::kController),
                         OriginName);

// Two "authorize" requests with the grant: neither answers while the route's
// publication is held at the selected Registry; once it is published both
// answer "authorized", and the run goes on until the display stops it.
TEST_P(RegistrySetupPublishedTest, AuthorizeAnswersOnceTheRouteIsPublished) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  EXPECT_EQ(pkg->externalScopeCount(), 1u);
  registry.SetFault({testkit::RegistryFault::kHold, {}, 0, "target_route_publish", 1});
  auto first = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  auto second = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  ASSERT_TRUE(registry.WaitForFaults(1, std::chrono::minutes(1)));
  // The publication is held: no answer can have come yet.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  registry.ReleaseHeld();
  for (auto* answer : {&first, &second}) {
    auto text = answer->get();
    ASSERT_TRUE(text) << text.error();
    auto parsed = ASSERT_VALUE(cspapplication::ParseRegistrySetupResponse(*text));
    EXPECT_EQ(parsed.State, "authorized");
    EXPECT_EQ(parsed.SetupID, setup.id);
  }
  // The route of the prepared endpoint is the one the fake registry holds.
  std::size_t routes = 0;
  for (const auto& r : registry.Routes())
    routes += r.Target.IdentityKey.size() >= 32 &&
              std::equal(setup.binding.EndpointPublicKey.begin(),
                         setup.binding.EndpointPublicKey.end(), r.Target.IdentityKey.data());
  EXPECT_EQ(routes, 1u);
  EXPECT_EQ(pkg->externalSetupCount(), 1u);
  // The run waits for its controller; a stop on the display ends it.
  auto attempt = tracker->Latest();
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(attempt->Stop());
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded(2));
  EXPECT_EQ(pkg->externalSetupCount(), 0u);
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
}

}  // namespace
}  // namespace csplocalpackage
