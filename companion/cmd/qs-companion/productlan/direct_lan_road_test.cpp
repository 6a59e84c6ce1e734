// The direct LAN road end to end, real but for the outside programs' seams:
// the LAN control with a start function around StartDirectLAN on 127.0.0.1
// (the real protocol host, callbacks, direct Join authenticator and join
// resolver), its invitation on Debian's mailbox server and taken by the
// Python wormhole client, the password bootstrap and join from testkit's
// controller with the join prompt shown by the packaged dialog's stand-in,
// a login whose agent call reaches the fake core through the native session
// registry, and the end of it all.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <signal.h>

#include "base/context.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/nativesession_testing.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productlan/product_lan_control.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspconnectionreceipt/receipt_testing.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/csplogin/login.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwormhole/send.h"
#include "companion/cspwormhole/send_testing.h"
#include "companion/cspwormhole/words.h"
#include "companion/e2ee/identifiers.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_builders.h"
#include "testkit/fake_consent_dialog.h"
#include "testkit/fake_direct_lan_package.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/loopback_port.h"
#include "testkit/peer_process.h"
#include "testkit/real_direct_lan_ports.h"
#include "testkit/wormhole_mailbox.h"

namespace productlan {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kComputerID = "123456789";
constexpr std::string_view kEnrollPassword = "correct horse";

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

struct Console {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  productLANOutput Func() {
    return [this](std::string_view t) {
      std::lock_guard lock(mu);
      text += t;
      cv.notify_all();
    };
  }
  bool WaitFor(std::string_view want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return text.find(want) != std::string::npos; });
  }
  std::string Take() {
    std::lock_guard lock(mu);
    return std::exchange(text, {});
  }
};

// Whether /proc/net/tcp lists a listening socket on `port`.
bool Listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(want) && state == "0A") return true;
  }
  return false;
}

// Never 0, which would stand for the default port.
std::uint16_t FreePort() {
  const int port = testkit::FreeLoopbackPort();
  EXPECT_NE(port, 0) << "no free loopback port";
  return static_cast<std::uint16_t>(port);
}

class DirectLANRoad : public cspsupervisor::testing_util::VaultTest {
 protected:
  static void SetUpTestSuite() {
    mailbox_ = new testkit::WormholeMailbox();
    ASSERT_TRUE(mailbox_->Start()) << mailbox_->output();
    cspwormhole::testing::SetDefaultRendezvousURL(mailbox_->URL());
  }
  static void TearDownTestSuite() {
    cspwormhole::testing::SetDefaultRendezvousURL("");
    delete mailbox_;
  }

  void SetUp() override {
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
  void TearDown() override {
    if (lan) lan->close();
    lan.reset();
    if (registry) (void)registry->Close();
    if (runtime) runtime->Close();
    package.reset();
    fake.reset();
    runtime.reset();
    VaultTest::TearDown();
  }

  productLANStart Start() {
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

  // The invitation's code as the console's V key shows it.
  std::string ShownCode() {
    std::string shown;
    for (int i = 0; i < 12000 && shown.find("LAN-Wormhole-Code: ") == std::string::npos; ++i) {
      console.Take();
      EXPECT_TRUE(lan->showInvitation());
      shown = console.Take();
      if (shown.find("LAN-Wormhole-Code: ") == std::string::npos)
        base::Context::Background().WaitFor(10ms);
    }
    const auto at = shown.find("LAN-Wormhole-Code: ");
    if (at == std::string::npos) return "";
    return shown.substr(at + 19, shown.find('\n', at) - (at + 19));
  }

  std::unique_ptr<cspcarrier::Conn> Dial() {
    return ASSERT_VALUE(cspcarrier::DialTCP(
        base::Context::Background(), {*cspconnectioninfo::ParseIPAddress("127.0.0.1"), port}));
  }

  base::Result<std::unique_ptr<testkit::BootstrapClient>> Bootstrap(const std::string& password,
                                                                    bool guess = false) {
    auto conn = testkit::DirectBootstrapConnection(Dial());
    if (!conn) return base::Fail(conn.error());
    auto route = ASSERT_VALUE(e2ee::TemporaryBootstrapRoute(cspbootstrap::kLanRealm, kComputerID,
                                                            base::AsBytes(password)));
    testkit::BootstrapClientOptions options{std::string(cspbootstrap::kLanRealm),
                                            std::string(kComputerID),
                                            route,
                                            "",
                                            password,
                                            m.ControllerRelease("qs-link"),
                                            guess};
    return testkit::BootstrapClient::Handshake(base::Context::Background(), std::move(*conn),
                                               options);
  }

  cspwire::JoinIntentBody Intent() {
    auto intent = m.trust.JoinIntent(controller, companion,
                                     static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()));
    auto grant = ASSERT_VALUE(cspsupervisor::EffectiveGrantDigest(consent.CanonicalGrant));
    intent.RequestedGrantDigest = base::NullableBytes(base::ByteView(grant));
    intent.AgentProductRelease = base::NullableBytes(
        m.Release("qs-link", cspbootstrap::testing::Material::ControllerPartners()));
    return intent;
  }

  csplogin::LoginIntentBody LoginIntent(const cspwire::JoinIntentBody& join,
                                        const testkit::EnrollAgent& enroll) {
    return testkit::LANLoginIntent(join, enroll,
                                   static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()));
  }

  bool CredentialStored() {
    auto head = cspsupervisor::loadCompanionCredentialHead(
        store, "test.realm", controller.Fingerprint.view(), companion.Fingerprint.view());
    return head.has_value() && head->Head.Pending.Generation == 1;
  }

  // Connections made by `attempt` until the host reports one (a report
  // reaches only a reader that already waits; each attempt ends after the
  // host made or dropped its report).
  cspcompanionrecords::ProtocolHostError NextReport(const std::function<void()>& attempt) {
    auto protocol = package->Protocol();
    auto report = std::async(std::launch::async, [&] { return protocol->Errors().Receive(); });
    do attempt();
    while (report.wait_for(0s) != std::future_status::ready);
    auto got = report.get();
    EXPECT_TRUE(got.has_value());
    return got ? *got : cspcompanionrecords::ProtocolHostError{};
  }

  std::string receipts() const { return scratch.path() + "/receipts"; }

  // The receipt files written so far.
  std::vector<std::string> ReceiptFiles() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(receipts(), ec))
      files.push_back(entry.path().string());
    return files;
  }

  static void WaitClosed(cspcarrier::Conn& c) {
    std::uint8_t b[64];
    while (c.Read(base::MutableByteView(b, sizeof b)).n > 0) {
    }
  }

  static testkit::WormholeMailbox* mailbox_;
  cspbootstrap::testing::Material m;
  cspidentity::Binding companion, controller;
  base::SecretBytes companionKey;
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
  platform::ScratchDir scratch;
  testkit::FakeConsentDialog dialog{scratch.path(), QS_FAKE_CONSENT_DIALOG_PROGRAM};
  std::string dialogProgram;
  std::atomic<int> joinPrompts{0}, loginPrompts{0};
  std::unique_ptr<testkit::FakeDirectLANPackage> fake;
  std::unique_ptr<testkit::RealDirectLANPorts> package;
  nativesession::testing::CorePackage core;
  std::shared_ptr<nativesession::productNativeSessions> registry;
  cspsupervisor::ConsentRequest consent;
  std::uint16_t port = 0;
  Console console;
  std::shared_ptr<productLANControl> lan;
  base::Signal authenticated, disconnected;
};
testkit::WormholeMailbox* DirectLANRoad::mailbox_ = nullptr;

TEST_F(DirectLANRoad, InvitationBootstrapJoinLoginCallAndClose) {
  // 1. The operator opens LAN access; the phone takes the invitation.
  ASSERT_FALSE(lan->toggle());
  ASSERT_TRUE(console.WaitFor(kLANEnabled));
  const std::string code = ShownCode();
  ASSERT_FALSE(code.empty());
  auto expanded = ASSERT_VALUE(cspwormhole::ExpandDisplayCode(code));
  testkit::PeerProcess rx({"/bin/sh", "-c",
                           "exec /usr/bin/wormhole --appid '" + cspwormhole::ApplicationID() +
                               "' --relay-url '" + mailbox_->URL() + "' receive --only-text '" +
                               expanded + "' 2>/dev/null"});
  ASSERT_EQ(rx.Wait(60s), 0) << rx.output();
  const std::string payload = rx.output();
  EXPECT_NE(payload.find("\"search\":\"direct_lan_identity\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"address\":\"127.0.0.1:" + std::to_string(port) + "\""),
            std::string::npos)
      << payload;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(payload, found, std::regex("\"password\":\"([0-9a-f]{48})\"")))
      << payload;
  const std::string password = found[1];

  // 2. The controller bootstraps with that password and joins inside it.
  auto client = ASSERT_VALUE(Bootstrap(password));
  ASSERT_FALSE(client->Send(base::Context::Background(), "lan-bootstrap", "lan_join"));
  auto identity = ASSERT_VALUE(client->Read(base::Context::Background()));
  EXPECT_NE(identity.plaintext.find(
                R"("Kind":"companion","PublicID":123456789,"DisplayName":"Front desk")"),
            std::string::npos)
      << identity.plaintext;
  auto stream = ASSERT_VALUE(client->TakeStream());
  const auto intent = Intent();
  testkit::JoinAgent join(m.trust.Key("controller-a").privateKey.view(), intent);
  ASSERT_FALSE(join.RunToReadyAck(*stream, *stream));
  testkit::EnrollAgent enroll(base::AsBytes(kEnrollPassword), controller, companion,
                              join.TranscriptHash(), join.Keys().AgentConfirmation.view());
  ASSERT_FALSE(enroll.RunOverStream(join, *stream, *stream));
  EXPECT_TRUE(CredentialStored());
  // The person saw the join's comparison code in the dialog.
  EXPECT_EQ(joinPrompts.load(), 1);
  auto shown = dialog.Recorded();
  ASSERT_TRUE(shown.has_value());
  const auto sent = ASSERT_VALUE(csplocalaccess::DecodeDialogRequest(*shown));
  EXPECT_EQ(sent.ComparisonCode, join.SAS());
  ASSERT_FALSE(testkit::AwaitJoinEnd(*stream));
  (void)stream->Close();

  // 3. A new connection logs in; an agent call reaches the fake core.
  std::unique_ptr<cspcarrier::Conn> loginConn = Dial();
  testkit::LoginDriver driver(m.trust.Key("controller-a").privateKey.view(),
                              LoginIntent(intent, enroll), companion.IdentityKey.view(),
                              enroll.binding(), base::AsBytes(kEnrollPassword));
  auto outcome = ASSERT_VALUE(driver.RunToCommitted(*loginConn, *loginConn));
  ASSERT_TRUE(outcome.committed);
  EXPECT_EQ(loginPrompts.load(), 0) << "the first login after the join asks nobody";
  testkit::ApplicationController app(std::move(loginConn), driver.TakeChannel());
  const std::string call =
      R"({"request_id":"r1","operation":"companion_system_info","arguments":{},)"
      R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
      std::to_string(cspbootstrap::testing::NowMS() + 60000) + "}}";
  auto answer = ASSERT_VALUE(app.Request("r1", cspapplication::MethodCall, base::AsBytes(call)));
  const std::string result(base::AsString(answer.Payload));
  EXPECT_EQ(ASSERT_VALUE(linkapi::ReadResult(result)).State, "completed") << result;
  EXPECT_NE(result.find("\"operation\":\"system.info\""), std::string::npos) << result;
  // The core ran in that session: its session file names it and its
  // workspace lies in the session's directory.
  const std::string sessionDir = core.SessionRoot();
  ASSERT_FALSE(sessionDir.empty());
  std::smatch named;
  const std::string sessionFile = core.RecordedSession();
  ASSERT_TRUE(
      std::regex_search(sessionFile, named, std::regex("\"session_id\":\"(link-[A-Za-z0-9_-]+)\"")))
      << sessionFile;
  const std::string sessionID = named[1];
  EXPECT_NE(sessionFile.find("\"workspace\":\"" + sessionDir + "/workspace\""), std::string::npos)
      << sessionFile;
  auto record = core.Record();
  ASSERT_EQ(record["pid"].size(), 1u);
  const pid_t corePid = std::stoi(record["pid"][0]);

  // 4. Closing the channel ends the core and its session; L closes the port.
  app.CloseWrite();
  ASSERT_FALSE(disconnected.Wait(base::Context::Background()));
  EXPECT_TRUE(nativesession::testing::Names(core.runRoot).empty());
  EXPECT_NE(::kill(corePid, 0), 0) << "the core is gone";
  EXPECT_RESULT_ERROR(
      registry->BulkRoots(sessionID, base::WallTime::FromUnixMillis(core.nowMS + 3'600'000)),
      nativesession::ErrSessionRetired);
  ASSERT_FALSE(lan->toggle());
  ASSERT_TRUE(console.WaitFor(kLANDisabled));
  EXPECT_FALSE(Listening(port));

  // 5. The receipt the person asked for at the join stands for that login:
  // signed by the companion's key at its start and its end, as openssl
  // checks it.
  const auto files = ReceiptFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = cspconnectionreceipt::testing::ReadWhole(files[0]);
  EXPECT_NE(text.find("\"signer_public_key_ed25519\": \"" +
                      base::EncodeBase64url(base::ByteView(companion.IdentityKey)) + "\""),
            std::string::npos)
      << text;
  auto checked = cspconnectionreceipt::testing::VerifyWithTools(files[0], scratch.path());
  EXPECT_EQ(checked["start_verifies"], "1");
  EXPECT_EQ(checked["end_present"], "1");
  EXPECT_EQ(checked["end_verifies"], "1");
  EXPECT_EQ(checked["end_sha256_ok"], "1");
}

TEST_F(DirectLANRoad, AJoinWithoutTheBootstrapIsRefusedWithoutAnAttachment) {
  ASSERT_FALSE(lan->toggle());
  auto report = NextReport([&] {
    // A whole join intent frame, but outside the bootstrap.
    testkit::JoinAgent join(m.trust.Key("controller-a").privateKey.view(), Intent());
    auto frame =
        ASSERT_VALUE(cspwire::EncodeFrame(cspwire::KindJoinIntent, ASSERT_VALUE(join.Intent())));
    auto conn = Dial();
    ASSERT_FALSE(base::WriteAll(*conn, frame));
    WaitClosed(*conn);
  });
  EXPECT_EQ(report.Code, "PASSWORD_REQUIRED");
  EXPECT_TRUE(runtime->supervisor()->ActiveAttachmentOverviews().empty());
}

TEST_F(DirectLANRoad, AWrongPasswordIsRejectedAndTheVaultStaysEmpty) {
  ASSERT_FALSE(lan->toggle());
  auto report = NextReport([&] {
    // Any password but the listener's: a guessing controller.
    auto client = Bootstrap(std::string(48, 'a'), /*guess=*/true);
    (void)client;
  });
  EXPECT_EQ(report.Code, "PASSWORD_REJECTED");
  EXPECT_FALSE(CredentialStored());
}

}  // namespace
}  // namespace productlan
