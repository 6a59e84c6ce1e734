#include "companion/cmd/qs-companion/producthost/product_attempt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/encoding.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/csplocalpackage/product_connection_preparation.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/e2ee/identifiers.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_product_console.h"
#include "testkit/fake_relay.h"
#include "testkit/must.h"

namespace producthost {
namespace {

// A package that prepares an (empty) connection and counts what the attempt
// asks of it.
class countingPackage final : public productAttemptPackage {
 public:
  base::Result<cspcompanionrecords::ConnectionInfoPublication> PrepareProductConnection(
      const base::Context&) override {
    ++prepared;
    return cspcompanionrecords::ConnectionInfoPublication();
  }
  bool AbandonPreparedProductConnection(
      const cspcompanionrecords::ConnectionInfoPublication&) override {
    ++abandoned;
    return true;
  }
  base::Result<base::WallTime> RegistryTime() const override {
    return base::WallTime::FromUnixMillis(1'800'000'000'000);
  }
  std::string RunRoot() const override { return "/run/companion"; }
  base::Error RunProductConnectionObserved(const base::Context&, std::function<base::Error()>,
                                           std::function<base::Error()>,
                                           std::function<base::Error()>,
                                           cspsessionhosts::ProductRunConfig) override {
    ++runs;
    return {};
  }
  std::atomic<int> prepared{0}, abandoned{0}, runs{0};
};

class ProductAttemptTest : public ::testing::Test {
 protected:
  base::Error Attempt(productAttemptOptions options) {
    return runProductHostAttemptForCustomer(
        base::Context::Background(), companion_, console_, output_, offer_,
        commandbase::developmentProductConsentArms{}, nullptr, std::move(options));
  }
  static productAttemptOptions WithObservers() {
    productAttemptOptions options;
    options.externalAuthenticated = [] { return base::Error(); };
    options.externalDisconnected = [] {};
    return options;
  }

  countingPackage package_;
  productAttemptCompanion companion_{&package_, 123456789, std::string(64, 'a')};
  std::shared_ptr<testkit::FakeConsoleWriter> output_ =
      std::make_shared<testkit::FakeConsoleWriter>();
  base::CancelableContext run_ = base::WithCancel(base::Context::Background());
  std::shared_ptr<productconsole::productConsole> console_ = productconsole::productConsole::New(
      {run_.ctx, run_.cancel, output_, nullptr, nullptr, nullptr, true});
  std::shared_ptr<continuous::ManualClock> clock_ = std::make_shared<continuous::ManualClock>(0);
  std::shared_ptr<cspcontinuous::Limit> offer_ =
      *cspcontinuous::newLimit(clock_, std::chrono::hours(1));
};

TEST_F(ProductAttemptTest, AnAccountAttemptWithoutARunRootFailsBeforeAnythingIsPrepared) {
  productAttemptOptions options = WithObservers();
  options.account = customerProductAttempt{};
  EXPECT_ERROR(Attempt(std::move(options)), ErrAccountOwnerUnavailable);
  EXPECT_EQ(package_.prepared.load(), 0);
}

TEST_F(ProductAttemptTest, AnAttemptWithoutAPackageFailsAsAnUnavailableConnection) {
  companion_.package = nullptr;
  EXPECT_ERROR(Attempt(WithObservers()), csplocalpackage::ErrProductConnectionUnavailable);
  EXPECT_EQ(package_.prepared.load(), 0);
}

TEST_F(ProductAttemptTest, EveryAttemptOfARunSharesOneRouteHandle) {
  auto first = console_->publicRouteHandle([] { return base::Result<std::string>(randomRoute()); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto again = console_->publicRouteHandle([] { return base::Result<std::string>(randomRoute()); });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

// The real package on the preparation scene behind the port, counting what
// the attempt hands back.
class countingPort final : public productAttemptPackage {
 public:
  explicit countingPort(std::unique_ptr<productAttemptPackage> inner) : inner_(std::move(inner)) {}
  base::Result<cspcompanionrecords::ConnectionInfoPublication> PrepareProductConnection(
      const base::Context& ctx) override {
    ++prepared;
    return inner_->PrepareProductConnection(ctx);
  }
  bool AbandonPreparedProductConnection(
      const cspcompanionrecords::ConnectionInfoPublication& p) override {
    ++abandoned;
    return inner_->AbandonPreparedProductConnection(p);
  }
  base::Result<base::WallTime> RegistryTime() const override { return inner_->RegistryTime(); }
  std::string RunRoot() const override { return inner_->RunRoot(); }
  base::Error RunProductConnectionObserved(const base::Context& ctx, std::function<base::Error()> a,
                                           std::function<base::Error()> b,
                                           std::function<base::Error()> c,
                                           cspsessionhosts::ProductRunConfig config) override {
    ++runs;
    return inner_->RunProductConnectionObserved(ctx, std::move(a), std::move(b), std::move(c),
                                                std::move(config));
  }
  std::atomic<int> prepared{0}, abandoned{0}, runs{0};

 private:
  std::unique_ptr<productAttemptPackage> inner_;
};

class PreparedProductAttemptTest
    : public csplocalpackage::testing_util::ProductConnectionPreparationTest {
 protected:
  // A release of `product` signed by the embedded set's root "root-a".
  cspproductadmission::Admission RootAAdmission(
      std::string_view product, std::uint64_t version,
      std::vector<cspproductrelease::Requirement> partners) {
    auto release = TESTKIT_MUST(cspproductrelease::Verify(
        trust.SignRelease("root-a",
                          trust.ReleaseBody("root-a", product, version, std::move(partners))),
        trust.PublicKey("root-a")));
    const std::vector<base::Bytes> roots{base::ToBytes(trust.PublicKey("root-a"))};
    return TESTKIT_MUST(cspproductadmission::New(release, roots));
  }

  // The relay the companion's connection information names, on plain TCP:
  // it answers each registration with the acknowledgement of a "qs-relay"
  // release of the embedded set's root.
  std::unique_ptr<testkit::FakeRelay> StartRelay() {
    testkit::FakeRelayOptions o;
    o.rp1 = true;
    o.rp1Reply = TESTKIT_MUST(
        RootAAdmission("qs-relay", testkit::TrustFactory::kTestRelayMinimum, {{"qs-companion", 1}})
            .Acknowledgement());
    o.pairRoutes = true;
    auto relay = TESTKIT_MUST(testkit::FakeRelay::Start(o));
    node.relay = cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "",
                                                       relay->Port(), std::nullopt);
    registry.SetSecurityNode(node);
    return relay;
  }
};

TEST_F(PreparedProductAttemptTest, AMissingObserverHandsThePreparedConnectionBack) {
  countingPort port(localPackageAttemptPort(*pkg));
  productAttemptCompanion companion{&port, 123456789, std::string(64, 'a')};
  auto output = std::make_shared<testkit::FakeConsoleWriter>();
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  auto console = productconsole::productConsole::New(
      {run.ctx, run.cancel, output, nullptr, nullptr, nullptr, true});
  auto clock = std::make_shared<continuous::ManualClock>(0);
  auto offer = *cspcontinuous::newLimit(clock, std::chrono::hours(1));
  for (int missing = 0; missing < 2; ++missing) {
    productAttemptOptions options;
    options.externalAuthenticated = [] { return base::Error(); };
    options.externalDisconnected = [] {};
    if (missing == 0) options.externalAuthenticated = nullptr;
    if (missing == 1) options.externalDisconnected = nullptr;
    EXPECT_ERROR(runProductHostAttemptForCustomer(
                     base::Context::Background(), companion, console, output, offer,
                     commandbase::developmentProductConsentArms{}, nullptr, std::move(options)),
                 ErrExternalObserversRequired);
    // Handed back: the package prepares the next one afresh.
    EXPECT_FALSE(pkg->claimProductConnectionForRun());
  }
  EXPECT_EQ(port.prepared.load(), 2);
  EXPECT_EQ(port.abandoned.load(), 2);
  EXPECT_EQ(port.runs.load(), 0);
  run.cancel();
}

// A real bootstrap start on the preparation scene, its relay a fake one on
// loopback: the connection runner is played by the test, which opens the
// relay, publishes the route and then lets the controller authenticate.
class bootstrapRunPort final : public productAttemptPackage {
 public:
  bootstrapRunPort(std::unique_ptr<productAttemptPackage> inner,
                   std::shared_ptr<productconsole::productConsole> console,
                   std::shared_ptr<testkit::FakeConsoleWriter> output)
      : inner_(std::move(inner)), console_(std::move(console)), output_(std::move(output)) {}
  base::Result<cspcompanionrecords::ConnectionInfoPublication> PrepareProductConnection(
      const base::Context& ctx) override {
    auto prepared = inner_->PrepareProductConnection(ctx);
    if (prepared) relayAddress = prepared->RelayAddress();
    return prepared;
  }
  bool AbandonPreparedProductConnection(
      const cspcompanionrecords::ConnectionInfoPublication& p) override {
    return inner_->AbandonPreparedProductConnection(p);
  }
  base::Result<base::WallTime> RegistryTime() const override { return inner_->RegistryTime(); }
  std::string RunRoot() const override { return inner_->RunRoot(); }
  productbootstrap::ServeFunc RegistryBootstrapHandler(
      const base::Context& ctx, const cspsessionhosts::ProductRunConfig& run) override {
    return inner_->RegistryBootstrapHandler(ctx, run);
  }
  base::Error RunProductConnectionObserved(const base::Context&,
                                           std::function<base::Error()> relayOpened,
                                           std::function<base::Error()> published,
                                           std::function<base::Error()> authenticated,
                                           cspsessionhosts::ProductRunConfig) override {
    if (base::Error err = relayOpened()) return err;
    if (base::Error err = published()) return err;
    beforeAuthenticated = PressV();
    dirsWhileOffered = BootstrapDirs();
    if (whileOffered) whileOffered();
    if (base::Error err = authenticated()) return err;
    afterAuthenticated = PressV();
    return {};
  }
  // What V prints.
  std::string PressV() {
    const std::size_t before = output_->Text().size();
    console_->showAccess();
    std::vector<std::string> text = output_->Text();
    std::string shown;
    for (std::size_t i = before; i < text.size(); ++i) shown += text[i];
    return shown;
  }

  // The bootstrap's private directories in the run root.
  int BootstrapDirs() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(RunRoot())) {
      if (entry.path().filename().string().starts_with("temporary-opaque-")) ++n;
    }
    return n;
  }
  // The strong password of the one bootstrap directory.
  std::string StrongPassword() const {
    for (const auto& entry : std::filesystem::directory_iterator(RunRoot())) {
      if (!entry.path().filename().string().starts_with("temporary-opaque-")) continue;
      std::ifstream in(entry.path() / "password");
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
    return "";
  }

  std::string beforeAuthenticated, afterAuthenticated;
  int dirsWhileOffered = 0;
  std::string relayAddress;
  std::function<void()> whileOffered;  // run while the offer stands

 private:
  std::unique_ptr<productAttemptPackage> inner_;
  std::shared_ptr<productconsole::productConsole> console_;
  std::shared_ptr<testkit::FakeConsoleWriter> output_;
};

TEST_F(PreparedProductAttemptTest, AfterTheControllerAuthenticatedVNoLongerShowsTheAccess) {
  auto relay = StartRelay();

  auto output = std::make_shared<testkit::FakeConsoleWriter>();
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  auto console = productconsole::productConsole::New(
      {run.ctx, run.cancel, output, nullptr, nullptr, nullptr, true});
  bootstrapRunPort port(localPackageAttemptPort(*pkg), console, output);
  productAttemptCompanion companion{&port, 123456789, std::string(64, 'a')};
  auto clock = std::make_shared<continuous::ManualClock>(0);
  auto offer = *cspcontinuous::newLimit(clock, std::chrono::hours(1));
  productAttemptOptions options;
  options.externalAuthenticated = [] { return base::Error(); };
  options.externalDisconnected = [] {};
  int admitted = 0;
  base::Error err = runProductHostAttemptForCustomer(
      base::Context::Background(), companion, console, output, offer,
      commandbase::developmentProductConsentArms{},
      [&] {
        ++admitted;
        return base::Error();
      },
      std::move(options));
  EXPECT_FALSE(err) << err;
  // Both bootstrap servers, the private and the public one, registered.
  const std::vector<testkit::FakeRelaySession> sessions =
      relay->WaitSessions(2, std::chrono::seconds(10));
  ASSERT_EQ(sessions.size(), 2u);
  for (const testkit::FakeRelaySession& session : sessions)
    EXPECT_TRUE(session.registered) << session.refusal;
  EXPECT_EQ(admitted, 1);
  // While the offer stands, V shows the computer ID and the short password.
  EXPECT_NE(port.beforeAuthenticated.find("Companion-ID: 123456789\n"), std::string::npos)
      << port.beforeAuthenticated;
  // Once the controller is in, the attempt's access is gone from the console.
  EXPECT_EQ(port.afterAuthenticated.find("Companion-ID:"), std::string::npos)
      << port.afterAuthenticated;
  EXPECT_EQ(console->currentAccess(), nullptr);
  const std::vector<std::string> lines = output->Text();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "Companion ready. V shows ID and short password; M shows strong private details; Q "
                "ends locally.\n"),
      lines.end());
  // Retired: the bootstrap's private directory is gone from the run root.
  EXPECT_EQ(port.dirsWhileOffered, 1);
  EXPECT_EQ(port.BootstrapDirs(), 0);
  run.cancel();
}

// While the offer stands, a controller that opens the private bootstrap
// server with the strong password and asks for the registry setup exchange
// gets the companion's identity: the servers carry the package's registry
// setup handler.
TEST_F(PreparedProductAttemptTest, TheOffersBootstrapServesTheRegistrySetupExchange) {
  auto relay = StartRelay();
  auto output = std::make_shared<testkit::FakeConsoleWriter>();
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  auto console = productconsole::productConsole::New(
      {run.ctx, run.cancel, output, nullptr, nullptr, nullptr, true});
  bootstrapRunPort port(localPackageAttemptPort(*pkg), console, output);
  const cspproductadmission::Admission controller = RootAAdmission(
      "qs-link", testkit::TrustFactory::kTestLinkMinimum, {{"qs-companion", 1}, {"qs-relay", 1}});
  std::string answer;
  base::Error probe;
  port.whileOffered = [&] {
    base::CancelableContext within = base::WithTimeout(
        base::Context::Background(), std::chrono::seconds(60), base::SystemContinuousClock());
    testkit::BootstrapClientOptions o;
    o.realm = port.relayAddress;
    o.computerID = "123456789";
    o.password = port.StrongPassword();
    o.productRelease = base::EncodeBase64url(trust.SignRelease(
        "root-a", trust.ReleaseBody("root-a", "qs-link", testkit::TrustFactory::kTestLinkMinimum,
                                    {{"qs-companion", 1}, {"qs-relay", 1}})));
    auto route = e2ee::TemporaryBootstrapRoute(o.realm, o.computerID, base::AsBytes(o.password));
    if (!route) {
      probe = route.error();
      return;
    }
    o.routeHandle = *route;
    auto conn =
        testkit::DialBootstrapController(within.ctx, o.realm, o.routeHandle, {}, &controller);
    if (!conn) {
      probe = conn.error();
      return;
    }
    auto client = testkit::BootstrapClient::Handshake(within.ctx, std::move(*conn), o);
    if (!client) {
      probe = client.error();
      return;
    }
    if (base::Error err = (*client)->Send(within.ctx, "bootstrap", "registry_setup")) {
      probe = err;
      return;
    }
    auto read = (*client)->Read(within.ctx);
    if (!read) {
      probe = read.error();
      return;
    }
    answer = read->plaintext;
  };
  productAttemptCompanion companion{&port, 123456789, std::string(64, 'a')};
  auto clock = std::make_shared<continuous::ManualClock>(0);
  auto offer = *cspcontinuous::newLimit(clock, std::chrono::hours(1));
  productAttemptOptions options;
  options.externalAuthenticated = [] { return base::Error(); };
  options.externalDisconnected = [] {};
  base::Error err = runProductHostAttemptForCustomer(
      base::Context::Background(), companion, console, output, offer,
      commandbase::developmentProductConsentArms{}, nullptr, std::move(options));
  EXPECT_FALSE(err) << err;
  EXPECT_FALSE(probe) << probe;
  EXPECT_NE(answer.find(R"("Kind":"companion")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("Realm":"test.realm")"), std::string::npos) << answer;
  run.cancel();
}

// The package offers its registry setup handler only while it may own
// registry setups: not under an ended context, whose servers would refuse to
// start, so the offer's bootstrap would fail with them.
TEST_F(PreparedProductAttemptTest, TheRegistrySetupHandlerIsOfferedOnlyToTheCurrentSetupOwner) {
  std::unique_ptr<productAttemptPackage> port = localPackageAttemptPort(*pkg);
  const cspsessionhosts::ProductRunConfig run;
  EXPECT_TRUE(port->RegistryBootstrapHandler(base::Context::Background(), run));
  base::CancelableContext ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_FALSE(port->RegistryBootstrapHandler(ended.ctx, run));
}

TEST(ProductNativeCategories, AreTheNineInOrder) {
  EXPECT_EQ(productNativeCategories(),
            (std::vector<std::string>{"desktop", "exec", "files", "input", "privilege", "processes",
                                      "session", "system", "transfer"}));
}

}  // namespace
}  // namespace producthost
