// The direct LAN road fixture's scene: the vault, the fake runtime and the real
// direct LAN ports, the dialog's package, the fake core's registry and the LAN
// control whose start function opens the direct LAN host.
#include "companion/cmd/qs-companion/productlan/direct_lan_road_fixture_testing.h"

#include <chrono>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productlan/lan_listener.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspwormhole/send.h"
#include "companion/cspwormhole/send_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_builders.h"
#include "testkit/fake_direct_lan_package.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/loopback_port.h"
#include "testkit/real_direct_lan_ports.h"
#include "testkit/wormhole_mailbox.h"

namespace productlan {
namespace direct_lan_road_test {
using namespace std::chrono_literals;

namespace {

// The direct LAN host as the LAN control's listener.
class hostListener final : public productLANListener {
 public:
  explicit hostListener(std::shared_ptr<cspsessionhosts::DirectLANHost> host)
      : host_(std::move(host)) {}
  ~hostListener() override { host_->Close(); }
  std::string Address() const override { return host_->Address(); }
  void Close() override { host_->Close(); }
  base::Context Done() const override { return host_->DoneContext(); }
  void Retire() override { host_->Retire(); }

 private:
  const std::shared_ptr<cspsessionhosts::DirectLANHost> host_;
};

// Never 0, which would stand for the default port.
std::uint16_t FreePort() {
  const int port = testkit::FreeLoopbackPort();
  EXPECT_NE(port, 0) << "no free loopback port";
  return static_cast<std::uint16_t>(port);
}

}  // namespace

testkit::WormholeMailbox* DirectLANRoad::mailbox_ = nullptr;

DirectLANRoad::DirectLANRoad() : dialog{scratch.path(), QS_FAKE_CONSENT_DIALOG_PROGRAM} {}

DirectLANRoad::~DirectLANRoad() = default;

void DirectLANRoad::SetUpTestSuite() {
  mailbox_ = new testkit::WormholeMailbox();
  ASSERT_TRUE(mailbox_->Start()) << mailbox_->output();
  cspwormhole::testing::SetDefaultRendezvousURL(mailbox_->URL());
}

void DirectLANRoad::TearDownTestSuite() {
  cspwormhole::testing::SetDefaultRendezvousURL("");
  delete mailbox_;
}

void DirectLANRoad::SetUp() {
  VaultTest::SetUp();
  runtime = ASSERT_VALUE(
      testkit::FakeSessionHostRuntime::New({.MaximumAttachments = 1}, persistence.get()));
  companion = m.CompanionBinding();
  controller =
      m.trust.Identity("controller-a", "agent", "test.realm", 987654321, "Service laptop", 1,
                       static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()) - 86400000);
  companionKey = base::SecretBytes(m.trust.Key("companion-a").privateKey.view());
  fake = std::make_unique<testkit::FakeDirectLANPackage>(
      runtime, testkit::FakeDirectLANPackageOptions{
                   .Companion = companion,
                   .CompanionPrivate = companionKey.view(),
                   .Controller = controller,
                   .JoinSession = {{true, "interactive"}, "ABCDE-23456", false}});
  package = std::make_unique<testkit::RealDirectLANPorts>(*fake);
  dialog.behaviour = {{"allow", "true"}, {"agent", "true"}, {"media", "interactive"}};
  ASSERT_FALSE(dialog.Write());
  dialogProgram = ASSERT_VALUE(nativepackage::verifyProductNativePackage(
                                   dialog.tree.ManifestPath(), dialog.tree.ManifestSHA256()))
                      .consentDialog;
  core.nowMS = cspbootstrap::testing::NowMS();
  auto config = core.Config();
  // Past the consent's two hours, which bound every session's window.
  config.ExpiresAt = base::WallTime::FromUnixMillis(core.nowMS + 3 * 3'600'000);
  registry = nativesession::productNativeSessions::New(config);
  port = FreePort();
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  consent =
      ASSERT_VALUE(testkit::FakeConsentBuilders().NewMaintenanceProductConsent(now, now + 2h));
  lan = newProductLANControl({std::string(kComputerID), Start(), console.Func(),
                              base::Context::Background(), cspwormhole::SystemNow,
                              cspwormhole::SystemNow().Add(1h)});
}

void DirectLANRoad::TearDown() {
  if (lan) lan->close();
  lan.reset();
  if (registry) (void)registry->Close();
  if (runtime) runtime->Close();
  package.reset();
  fake.reset();
  runtime.reset();
  VaultTest::TearDown();
}

productLANStart DirectLANRoad::Start() {
  return [this](base::ByteView password, cspwormhole::Time&) {
    cspsessionhosts::DirectLANConfig c;
    c.Host = "127.0.0.1";
    c.Port = port;
    c.TemporaryPassword = base::ToBytes(password);
    c.Admission = std::make_shared<const cspproductadmission::Admission>(m.Companion());
    c.Run.Consent = consent;
    c.Run = ASSERT_VALUE(c.Run.WithConnectionReceiptDirectory(receipts()));
    // The join prompt goes to the person through the dialog; its
    // comparison code is the join's SAS. Allowing, the person gives the
    // agent and view access and asks for a connection receipt.
    c.Run.ConfirmJoin = [this](const base::Context& ctx,
                               const cspsessionhosts::JoinConsentPrompt& prompt) {
      joinPrompts.fetch_add(1);
      csplocalaccess::DialogRequest request;
      request.RequestID = "0123456789abcdef0123456789abcdef";
      request.Mode = std::string(csplocalaccess::kModeNew);
      request.Language = "en";
      request.ConnectionLabel = "ABCDE-23456";
      request.ComparisonCode = prompt.SAS;
      auto answer = csplocalaccess::RunDialog(ctx, dialogProgram, request);
      if (!answer)
        return std::tuple<std::string, std::string, bool, base::Error>{"", "", false,
                                                                       answer.error()};
      base::Error chosen;
      if (answer->Allow && prompt.Access)
        chosen = prompt.Access->SelectWithReceipt(true, "view", true);
      return std::tuple<std::string, std::string, bool, base::Error>{
          prompt.SAS, "numeric_comparison", answer->Allow, chosen};
    };
    c.Run.ConfirmLogin = [this](const base::Context&,
                                const cspsessionhosts::LoginConsentPrompt& prompt) {
      loginPrompts.fetch_add(1);
      return std::tuple<bool, base::Error>{
          true, prompt.Access ? prompt.Access->Select(true, "view") : base::Error()};
    };
    c.Run.Caller = registry;
    c.Run.lifetime = ASSERT_VALUE(cspcontinuous::NewLimit(std::chrono::hours(1)));
    c.OnAuthenticated = [this] {
      authenticated.Notify();
      return base::Error();
    };
    c.OnDisconnected = [this] { disconnected.Notify(); };
    auto host = cspcompanionruntime::StartDirectLAN(*package, base::Context::Background(), c);
    if (!host) return productLANOpened{nullptr, nullptr, host.error()};
    return productLANOpened{std::make_shared<hostListener>(*host), nullptr, base::Error()};
  };
}

}  // namespace direct_lan_road_test
}  // namespace productlan
