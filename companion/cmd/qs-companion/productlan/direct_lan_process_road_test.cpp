// The direct LAN road through real processes: this test is the controller
// (testkit's LAN bootstrap client, Join, enrol and Login agents and
// application controller), qs-companion-driver serves a portable package's
// direct LAN host on 127.0.0.1 and shows its prompts, and the fake core of a
// verified test package answers the agent calls. Every wait is on a line the
// driver prints or on a peer's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/io.h"
#include "companion/cmd/qs-companion/nativesession/nativesession_testing.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplogin/login.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/frame.h"
#include "companion/e2ee/identifiers.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/companion_calls.h"
#include "testkit/companion_driver_process.h"
#include "testkit/dial_from.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/peer_process.h"
#include "testkit/proc_table.h"
#include "testkit/trust_factory.h"

namespace productlan {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kComputerID = "123456789";
constexpr std::string_view kEnrollPassword = "correct horse";
// The host's temporary password: 24 bytes as lower-case hexadecimal.
constexpr std::string_view kLANPassword = "00112233445566778899aabbccddeeff0011223344556677";

std::uint64_t NowMS() {
  return std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
}

// The "run-" directories inside the package's run directory.
std::vector<std::string> RunDirectories(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& name : nativesession::testing::Names(root + "/run"))
    if (name.starts_with("run-")) out.push_back(name);
  return out;
}

class DirectLANProcessRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root = packageDir.path();
    consentAtMS = NowMS();
    controller = trust.Identity("controller-a", "agent", "test.realm", 987654321, "Service laptop",
                                1, NowMS() - 86400000);
  }

  // Starts the driver on the package root and reads its start-up lines;
  // `port` is then the one it listens on. Each start takes a port that was
  // free a moment ago; when another process bound it in between, the driver
  // ends with the bind's error and the start is made again on another port.
  std::unique_ptr<testkit::CompanionDriverProcess> StartDriver() {
    std::string failures;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int candidate = testkit::FreeLoopbackPort();
      if (candidate <= 0) break;
      auto driver = std::make_unique<testkit::CompanionDriverProcess>(
          QS_COMPANION_DRIVER_PROGRAM, root,
          testkit::DriverCorePackage{core.tree.ManifestPath(), core.tree.ManifestSHA256(),
                                     core.runRoot, consentAtMS},
          std::vector<std::string>{"lan", "127.0.0.1", std::to_string(candidate),
                                   std::string(kLANPassword)});
      if (driver->Ready()) {
        const std::string listening = driver->Value("listening");
        EXPECT_EQ(listening, "127.0.0.1:" + std::to_string(candidate)) << driver->output();
        port = candidate;
        return driver;
      }
      const int status = driver->Close();
      failures += driver->output() + "\n";
      const bool taken = driver->output().find("Address already in use") != std::string::npos;
      if (!taken || status == 0) break;
    }
    ADD_FAILURE() << "the driver did not start: " << failures;
    return nullptr;
  }

  static cspidentity::Binding CompanionOf(const testkit::CompanionDriverProcess& driver) {
    cspidentity::Binding binding = driver.Companion();
    EXPECT_EQ(binding.Kind, "companion") << driver.output();
    return binding;
  }

  std::unique_ptr<cspcarrier::Conn> Dial() {
    return ASSERT_VALUE(cspcarrier::DialTCP(
        base::Context::Background(),
        {*cspconnectioninfo::ParseIPAddress("127.0.0.1"), std::uint16_t(port)}));
  }

  std::string OpaqueSetupID(testkit::CompanionDriverProcess& driver) {
    EXPECT_TRUE(driver.Command("status"));
    return driver.Next("opaque-setup-id").value_or("");
  }

  // The LAN bootstrap ("lan_join") of a new Join, whose intent (drawn
  // afresh, as a controller does for each Join) becomes `intent`. Returns the
  // stream the Join runs on.
  std::unique_ptr<cspcarrier::Conn> Bootstrap(testkit::CompanionDriverProcess& driver,
                                              const cspidentity::Binding& companion) {
    auto grant = base::FromHex(driver.Value("grant-digest"));
    EXPECT_TRUE(grant && grant->size() == 32) << driver.output();
    if (!grant) return nullptr;
    intent = testkit::LANJoinIntent(trust, controller, companion, *grant, NowMS());
    auto conn = ASSERT_VALUE(testkit::DirectBootstrapConnection(Dial()));
    auto route = ASSERT_VALUE(e2ee::TemporaryBootstrapRoute(cspbootstrap::kLanRealm, kComputerID,
                                                            base::AsBytes(kLANPassword)));
    const std::string release = base::EncodeBase64url(trust.SignRelease(
        "manufacturer", trust.ReleaseBody("manufacturer", "qs-link", 1,
                                          cspbootstrap::testing::Material::ControllerPartners())));
    testkit::BootstrapClientOptions options{std::string(cspbootstrap::kLanRealm),
                                            std::string(kComputerID),
                                            route,
                                            "",
                                            std::string(kLANPassword),
                                            release,
                                            false};
    auto client = ASSERT_VALUE(
        testkit::BootstrapClient::Handshake(base::Context::Background(), std::move(conn), options));
    EXPECT_FALSE(client->Send(base::Context::Background(), "lan-bootstrap", "lan_join"));
    auto identity = ASSERT_VALUE(client->Read(base::Context::Background()));
    EXPECT_NE(identity.plaintext.find(
                  R"("Kind":"companion","PublicID":123456789,"DisplayName":"Front desk")"),
              std::string::npos)
        << identity.plaintext;
    return ASSERT_VALUE(client->TakeStream());
  }

  // The LAN bootstrap with the Join and its enrolment inside it; the
  // driver's Join prompt is allowed. Returns the prompt's line.
  std::string JoinAndEnrol(testkit::CompanionDriverProcess& driver,
                           const cspidentity::Binding& companion) {
    auto stream = Bootstrap(driver, companion);
    if (!stream) return "";
    join.emplace(trust.Key("controller-a").privateKey.view(), intent);
    auto joined = std::async(std::launch::async, [&]() -> base::Error {
      if (base::Error err = join->RunToReadyAck(*stream, *stream)) return err;
      enroll = std::make_unique<testkit::EnrollAgent>(base::AsBytes(kEnrollPassword), controller,
                                                      companion, join->TranscriptHash(),
                                                      join->Keys().AgentConfirmation.view());
      return enroll->RunOverStream(*join, *stream, *stream);
    });
    auto prompt = driver.Next("join-prompt");
    EXPECT_TRUE(prompt.has_value()) << driver.output();
    EXPECT_TRUE(driver.Answer(true));
    EXPECT_FALSE(joined.get());
    EXPECT_FALSE(testkit::AwaitJoinEnd(*stream));
    (void)stream->Close();
    return prompt.value_or("");
  }

  // A Login with the enrolled credential on a new connection; with
  // `prompted`, the driver's Login prompt is awaited and allowed.
  std::unique_ptr<testkit::ApplicationController> Login(testkit::CompanionDriverProcess& driver,
                                                        const cspidentity::Binding& companion,
                                                        bool prompted) {
    std::unique_ptr<cspcarrier::Conn> conn;
    std::optional<testkit::LoginDriver> login;
    auto committed =
        std::async(std::launch::async, [&]() -> base::Result<testkit::LoginDriver::Outcome> {
          conn = Dial();
          login.emplace(trust.Key("controller-a").privateKey.view(),
                        testkit::LANLoginIntent(intent, *enroll, NowMS()),
                        companion.IdentityKey.view(), enroll->binding(),
                        base::AsBytes(kEnrollPassword));
          return login->RunToCommitted(*conn, *conn);
        });
    if (prompted) {
      auto prompt = driver.Next("login-prompt");
      EXPECT_TRUE(prompt.has_value()) << driver.output();
      if (prompt) {
        EXPECT_NE(prompt->find("agent=987654321 "), std::string::npos) << *prompt;
      }
      EXPECT_TRUE(driver.Answer(true));
    }
    auto outcome = committed.get();
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().Message());
    if (!outcome || !outcome->committed) return nullptr;
    return std::make_unique<testkit::ApplicationController>(std::move(conn), login->TakeChannel());
  }

  static base::Result<cspapplication::Message> SystemInfo(testkit::ApplicationController& app,
                                                          const std::string& requestID) {
    return testkit::SystemInfoCall(app, requestID);
  }
  static base::Result<cspapplication::Message> ExecRun(testkit::ApplicationController& app,
                                                       const std::string& requestID,
                                                       const std::string& idempotencyKey,
                                                       std::uint64_t deadlineMS) {
    return testkit::ExecRunCall(app, requestID, idempotencyKey, deadlineMS);
  }
  static void ExpectAnswered(const base::Result<cspapplication::Message>& answer) {
    testkit::ExpectSystemInfoAnswered(answer);
  }

  // The values of the next lines named `a` and `b`, whichever comes first
  // (a prompt's line and the protocol host's report come from two tasks).
  static std::pair<std::string, std::string> Both(testkit::CompanionDriverProcess& driver,
                                                  const std::string& a, const std::string& b) {
    std::optional<std::string> first, second;
    while (!first || !second) {
      auto line = driver.NextOf({a, b});
      if (!line) break;
      (line->first == a ? first : second) = line->second;
    }
    EXPECT_TRUE(first.has_value()) << "no " << a << "\n" << driver.output();
    EXPECT_TRUE(second.has_value()) << "no " << b << "\n" << driver.output();
    return {first.value_or(""), second.value_or("")};
  }

  static bool NoLineStartsWith(const testkit::CompanionDriverProcess& driver,
                               std::string_view prefix) {
    for (const auto& line : driver.Lines())
      if (line.starts_with(prefix)) return false;
    return true;
  }

  testkit::TrustFactory trust;
  platform::ScratchDir packageDir;
  std::string root;
  int port = 0;
  std::uint64_t consentAtMS = 0;  // one consent for every start of the driver
  nativesession::testing::CorePackage core;
  cspidentity::Binding controller;
  cspwire::JoinIntentBody intent;
  std::optional<testkit::JoinAgent> join;
  std::unique_ptr<testkit::EnrollAgent> enroll;
};

TEST_F(DirectLANProcessRoad, JoinLoginCallCloseAndRestart) {
  // 1. A new package: the bootstrap, the Join with enrolment and its prompt,
  // which shows the SAS the controller computed.
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  const std::string binding = driver->Value("companion-binding");
  const std::string prompt = JoinAndEnrol(*driver, companion);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(prompt.find("sas=" + join->SAS() + " "), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(" agent=987654321 "), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(" grant=" + driver->Value("grant-digest")), std::string::npos) << prompt;
  const std::string setupID = OpaqueSetupID(*driver);
  ASSERT_EQ(setupID.size(), 64u) << driver->output();

  // 2. A new connection logs in without a prompt (the Join's approval is
  // spent on it); the call reaches the fake core, and the same request again
  // is refused rather than answered twice.
  auto app = Login(*driver, companion, /*prompted=*/false);
  ASSERT_NE(app, nullptr) << driver->output();
  ExpectAnswered(SystemInfo(*app, "r1"));
  auto reused = SystemInfo(*app, "r1");
  ASSERT_TRUE(reused.has_value()) << reused.error().Message();
  EXPECT_TRUE(reused->Payload.empty());
  EXPECT_EQ(reused->ErrorCode, "REQUEST_ID_REUSED");
  // The same call under the same idempotency key and a new request ID is
  // answered from the journal: the first answer, under the new ID.
  const std::string key = "road-one-exec-run-0001";
  const std::uint64_t deadline = NowMS() + 60000;
  auto first = ExecRun(*app, "r2", key, deadline);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string firstAnswer(base::AsString(first->Payload));
  auto again = ExecRun(*app, "r3", key, deadline);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  const std::string replayedAnswer(base::AsString(again->Payload));
  auto ran = linkapi::ReadResult(firstAnswer);
  auto replayed = linkapi::ReadResult(replayedAnswer);
  ASSERT_TRUE(ran.has_value()) << firstAnswer;
  ASSERT_TRUE(replayed.has_value()) << replayedAnswer;
  EXPECT_EQ(ran->State, "completed") << firstAnswer;
  EXPECT_NE(ran->Result.find(R"("operation":"exec.run")"), std::string::npos) << firstAnswer;
  EXPECT_EQ(replayed->RequestID, "r3");
  EXPECT_EQ(replayed->State, ran->State);
  EXPECT_EQ(replayed->Result, ran->Result);
  // The fake core's evidence carries the instant it answered: the same
  // instant twice means it ran once.
  ASSERT_TRUE(ran->Evidence && replayed->Evidence) << firstAnswer << "\n" << replayedAnswer;
  EXPECT_EQ(replayed->Evidence->ObservedAt, ran->Evidence->ObservedAt) << firstAnswer << "\n"
                                                                       << replayedAnswer;
  EXPECT_TRUE(driver->Next("authenticated").has_value()) << driver->output();
  app->CloseWrite();
  ASSERT_TRUE(driver->Next("disconnected").has_value()) << driver->output();
  EXPECT_TRUE(NoLineStartsWith(*driver, "login-prompt")) << driver->output();

  // 3. "close": exit 0, its run directory gone, the vault kept; the
  // protocol host reported nothing.
  ASSERT_EQ(RunDirectories(root).size(), 1u);
  EXPECT_EQ(driver->Close(), 0) << driver->output();
  EXPECT_TRUE(NoLineStartsWith(*driver, "protocol-error")) << driver->output();
  EXPECT_TRUE(RunDirectories(root).empty());
  EXPECT_TRUE(std::filesystem::is_directory(root + "/data/vault"));

  // 4. A restart on the same root keeps the companion and its OPAQUE setup.
  driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->Value("companion-binding"), binding);
  EXPECT_EQ(OpaqueSetupID(*driver), setupID);
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

TEST_F(DirectLANProcessRoad, AKilledDriversRunDirectoryIsRemovedAtTheNextStart) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  JoinAndEnrol(*driver, companion);
  ASSERT_FALSE(HasFailure());
  auto app = Login(*driver, companion, /*prompted=*/false);
  ASSERT_NE(app, nullptr) << driver->output();
  ExpectAnswered(SystemInfo(*app, "r1"));

  // Killed during that session, the driver leaves its run directory.
  const auto killedRun = RunDirectories(root);
  ASSERT_EQ(killedRun.size(), 1u);
  driver->Kill();
  app.reset();
  EXPECT_EQ(RunDirectories(root), killedRun);

  driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const auto fresh = RunDirectories(root);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh, killedRun);

  // The enrolled credential logs in again, asked for as after any restart.
  app = Login(*driver, companion, /*prompted=*/true);
  ASSERT_NE(app, nullptr) << driver->output();
  ExpectAnswered(SystemInfo(*app, "r2"));
  app.reset();
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

// A controller that leaves while it is asked about is asked afresh when it
// comes back. The Join prompt of a controller gone closes by itself and the
// Join is reported; a Join the person denies is followed by one that is
// asked again and enrols; after a restart (the Login is then asked for) the
// Login prompt of a controller gone closes by itself likewise, and its next
// Login is asked again and makes its call.
TEST_F(DirectLANProcessRoad, AControllerThatLeavesWhileAskedIsAskedAfreshWhenItComesBack) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  constexpr std::string_view kOfferRefused = "could not be prepared or sent";

  // 1. It leaves while the Join prompt is shown; nobody answers.
  {
    auto stream = Bootstrap(*driver, companion);
    ASSERT_NE(stream, nullptr);
    testkit::JoinAgent leaving(trust.Key("controller-a").privateKey.view(), intent);
    ASSERT_FALSE(leaving.RunToReadyAck(*stream, *stream));
    ASSERT_TRUE(driver->Next("join-prompt").has_value()) << driver->output();
    (void)stream->Close();
    auto [closed, report] = Both(*driver, "join-prompt-closed", "protocol-error");
    EXPECT_TRUE(report.starts_with("JOIN_FAILED")) << report;
  }

  // 2. It comes back, and the person denies: the controller sees the end.
  {
    auto stream = Bootstrap(*driver, companion);
    ASSERT_NE(stream, nullptr);
    testkit::JoinAgent denied(trust.Key("controller-a").privateKey.view(), intent);
    ASSERT_FALSE(denied.RunToReadyAck(*stream, *stream));
    ASSERT_TRUE(driver->Next("join-prompt").has_value()) << driver->output();
    ASSERT_TRUE(driver->Answer(false));
    EXPECT_FALSE(cspwire::ReadExpectedFrame(stream.get(), cspwire::KindJoinTransport).has_value());
    auto report = driver->Next("protocol-error");
    ASSERT_TRUE(report.has_value()) << driver->output();
    EXPECT_TRUE(report->starts_with("JOIN_FAILED")) << *report;
    EXPECT_EQ(report->find(kOfferRefused), std::string::npos) << *report;
    (void)stream->Close();
  }

  // 3. It comes back again: asked afresh, allowed and enrolled; its Login
  // spends the Join's approval and its call is answered.
  const std::string prompt = JoinAndEnrol(*driver, companion);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(prompt.find("sas=" + join->SAS() + " "), std::string::npos) << prompt;
  auto app = Login(*driver, companion, /*prompted=*/false);
  ASSERT_NE(app, nullptr) << driver->output();
  ExpectAnswered(SystemInfo(*app, "r1"));
  app.reset();
  EXPECT_EQ(driver->Close(), 0) << driver->output();
  for (const auto& line : driver->Lines())
    EXPECT_EQ(line.find(kOfferRefused), std::string::npos) << driver->output();

  // 4. After a restart it leaves while its Login prompt is shown; nobody
  // answers: the prompt closes by itself and the Login is reported.
  driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  {
    auto conn = Dial();
    testkit::LoginDriver leaving(trust.Key("controller-a").privateKey.view(),
                                 testkit::LANLoginIntent(intent, *enroll, NowMS()),
                                 companion.IdentityKey.view(), enroll->binding(),
                                 base::AsBytes(kEnrollPassword));
    auto run = std::async(std::launch::async, [&] { return leaving.RunToCommitted(*conn, *conn); });
    ASSERT_TRUE(driver->Next("login-prompt").has_value()) << driver->output();
    (void)conn->Close();
    EXPECT_FALSE(run.get().has_value());
    auto [closed, report] = Both(*driver, "login-prompt-closed", "protocol-error");
    EXPECT_TRUE(report.starts_with("LOGIN_FAILED")) << report;
  }

  // 5. Its next Login is asked afresh (the one that left was approved by
  // nobody), allowed, and its call answered.
  app = Login(*driver, companion, /*prompted=*/true);
  ASSERT_NE(app, nullptr) << driver->output();
  ExpectAnswered(SystemInfo(*app, "r2"));
  app.reset();
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

// After a restart the enrolled controller logs in with its credential and,
// since no approval survives a restart, the Login is asked for.
TEST_F(DirectLANProcessRoad, TheEnrolledCredentialLogsInAfterARestartWithAPrompt) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  JoinAndEnrol(*driver, companion);
  ASSERT_FALSE(HasFailure());
  auto app = Login(*driver, companion, /*prompted=*/false);
  ASSERT_NE(app, nullptr) << driver->output();
  ExpectAnswered(SystemInfo(*app, "r1"));
  app.reset();
  EXPECT_EQ(driver->Close(), 0) << driver->output();

  // No approval survives a restart: the Login is asked for.
  driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  app = Login(*driver, companion, /*prompted=*/true);
  ASSERT_NE(app, nullptr) << driver->output();
  ExpectAnswered(SystemInfo(*app, "r2"));
  app.reset();
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

// Sixteen stalled peers of every kind from one host (127.0.0.2) take at
// most half the host's run slots, each newcomer in place of that host's
// oldest peer that has not sent a complete message: a controller on
// another host (127.0.0.1) is served at once, Join, Login and call. Once the
// flood has gone, the driver holds no more threads, descriptors or memory
// than after the same controller's session without a flood.
TEST_F(DirectLANProcessRoad, OneHostsStalledPeersLeaveTheOthersServed) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  const cspcarrier::NetAddress host{*cspconnectioninfo::ParseIPAddress("127.0.0.1"),
                                    std::uint16_t(port)};
  struct kind {
    const char* name;
    base::Bytes bytes;
  };
  const std::vector<kind> kinds = {
      {"nothing", {}},
      {"a join's first byte", {0x01}},
      {"half a join frame", {0x01, 0, 0, 0, 100, 1, 2, 3}},
      {"a login's first byte", {0x31}},
      {"half a login frame", {0x31, 0, 0, 0, 100, 1, 2, 3}},
      {"a bootstrap's first byte", {0xF0}},
  };
  // The flood dials in rounds of every kind, so the peers the host keeps
  // last are of every kind too.
  std::vector<std::unique_ptr<cspcarrier::Conn>> flood;
  auto startFlood = [&] {
    for (int round = 0; round < 16; ++round) {
      for (const kind& k : kinds) {
        flood.push_back(ASSERT_VALUE(testkit::DialFrom("127.0.0.2", host)));
        // A peer the host has replaced already may refuse the bytes.
        (void)base::WriteAll(*flood.back(), k.bytes);
      }
    }
  };
  // The first Login spends the Join's approval; a later one is asked for.
  auto session = [&](const std::string& requestID, bool prompted) {
    auto app = Login(*driver, companion, prompted);
    ASSERT_NE(app, nullptr) << driver->output();
    ExpectAnswered(SystemInfo(*app, requestID));
    app->CloseWrite();
    ASSERT_TRUE(driver->Next("disconnected").has_value()) << driver->output();
  };
  // What the driver holds once it has been quiet for a second (its last
  // tasks ended); bounded only for a broken run.
  auto quiet = [&] {
    testkit::ProcessUsage last = testkit::UsageOf(driver->pid());
    int still = 0;
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (still < 50 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(20ms);
      const testkit::ProcessUsage now = testkit::UsageOf(driver->pid());
      still = now.threads == last.threads && now.descriptors == last.descriptors ? still + 1 : 0;
      last = now;
    }
    return last;
  };
  // Until the driver holds no more than `most` (the shared workers' two
  // resident threads and 16 MiB of memory aside); bounded only for a broken
  // run.
  auto settled = [&](const testkit::ProcessUsage& most) {
    testkit::ProcessUsage now;
    const auto bound = std::chrono::steady_clock::now() + 60s;
    do {
      now = testkit::UsageOf(driver->pid());
      if (now.threads <= most.threads + 2 && now.descriptors <= most.descriptors &&
          now.residentKiB <= most.residentKiB + 16 * 1024)
        break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < bound);
    return now;
  };

  startFlood();
  JoinAndEnrol(*driver, companion);
  ASSERT_FALSE(HasFailure()) << driver->output();
  session("r1", false);
  ASSERT_FALSE(HasFailure());
  for (auto& peer : flood) (void)peer->Close();
  flood.clear();
  const testkit::ProcessUsage first = quiet();

  // Again: the same flood and a Login and call; afterwards no more than
  // after the first.
  startFlood();
  session("r2", true);
  ASSERT_FALSE(HasFailure());
  for (auto& peer : flood) (void)peer->Close();
  flood.clear();
  const testkit::ProcessUsage second = settled(first);
  // The shared workers keep their two resident threads once a moment of
  // concurrency has started them, which the first session may not have had.
  EXPECT_LE(second.threads, first.threads + 2);
  EXPECT_LE(second.descriptors, first.descriptors);
  // Each enrolment derives over 64 MiB; none of that stays.
  EXPECT_LE(second.residentKiB, first.residentKiB + 16 * 1024);
  RecordProperty("threads",
                 std::to_string(first.threads) + " -> " + std::to_string(second.threads));
  RecordProperty("descriptors",
                 std::to_string(first.descriptors) + " -> " + std::to_string(second.descriptors));
  RecordProperty("resident_kib",
                 std::to_string(first.residentKiB) + " -> " + std::to_string(second.residentKiB));
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

}  // namespace
}  // namespace productlan
