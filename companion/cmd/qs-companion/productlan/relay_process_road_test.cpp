// The relay road through real processes: this test is the controller (the
// trust factory's agent with testkit's Join, enrol and Login agents),
// qs-companion-driver runs a portable package's product attempts, and
// qs-fake-registry and qs-fake-relay stand for the registry and the security
// relay it names, each on a loopback port of its own; the fake core of a
// verified test package answers the agent calls. The embedded product set
// the driver runs under names the fake registry. Every wait is on a line a
// program prints or on a peer's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/nativesession/nativesession_testing.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspregistryv2/post_join_route_set.h"
#include "companion/cspwire/cbor.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/application_controller.h"
#include "testkit/companion_calls.h"
#include "testkit/companion_driver_process.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/peer_process.h"
#include "testkit/relay_controller.h"
#include "testkit/trust_factory.h"

namespace productlan {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEnrollPassword = "correct horse";
constexpr std::string_view kAudience = "registry.test";
constexpr std::chrono::milliseconds kBound = testkit::CompanionDriverProcess::kLineBound;

std::uint64_t NowMS() {
  return std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
}

std::string CarrierData(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/cspcarrier/testdata/" + name;
}

template <typename T>
T DecodeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  T value{};
  EXPECT_FALSE(cspwire::UnmarshalExact(bytes, value)) << path;
  return value;
}

// The words of a "name a=b c=d" line as a map.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

class RelayProcessRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    nowMS = NowMS();
    controller = trust.Identity("controller-a", "agent", "test.realm", 987654321, "Service laptop",
                                1, nowMS - 86400000);
    ASSERT_NO_FATAL_FAILURE(StartFakes());
    ASSERT_NO_FATAL_FAILURE(WriteEmbeddedSet());
  }

  // The relay first (the registry's node statements name its port), then
  // the registry.
  void StartFakes() {
    constexpr std::string_view kRegistryKey = testkit::TrustFactory::kFakeRegistryPreferredKey;
    // Product mode: a "qs-relay" release of the embedded set's root, bound to
    // each registration and signed with the registry's key.
    const std::string release = base::EncodeBase64url(trust.SignRelease(
        "root-a", trust.ReleaseBody("root-a", "qs-relay", testkit::TrustFactory::kTestRelayMinimum,
                                    {{"qs-companion", 1}})));
    relay.emplace(std::vector<std::string>{
        QS_FAKE_RELAY_PROGRAM, "--websocket", CarrierData("leaf.pem"), CarrierData("leaf-key.pem"),
        "--verify-ticket", std::string(kAudience),
        base::ToHex(trust.RegistryKeyID(kRegistryKey, kAudience)),
        base::ToHex(trust.PublicKey(kRegistryKey)), "--bound-release", release,
        base::ToHex(trust.Key(kRegistryKey).privateKey.view())});
    auto relayPrinted = relay->ReadValuesUntil("ready", kBound);
    ASSERT_TRUE(relayPrinted.count("port")) << relay->output();
    relayPort = relayPrinted["port"];

    registryDir = scratch.path() + "/registry";
    std::filesystem::create_directories(registryDir);
    registry.emplace(std::vector<std::string>{QS_FAKE_REGISTRY_PROGRAM, "--dir", registryDir,
                                              "--relay-node", relayPort, std::string(64, '0'),
                                              CarrierData("ca.der"), CarrierData("leaf.der")});
    registryPrinted = registry->ReadValuesUntil("ready", kBound);
    ASSERT_TRUE(registryPrinted.count("relay-endpoint")) << registry->output();
    relayEndpoint =
        DecodeFile<cspconnectioninfo::FixedServiceEndpoint>(registryPrinted["relay-endpoint"]);
  }

  // The embedded test set naming the fake registry, as the driver's file,
  // and the registry's node statements bound to its manifest.
  void WriteEmbeddedSet() {
    const auto bundle = DecodeFile<cspidentity::RegistryTrustBundle>(registryPrinted["bundle"]);
    const auto endpoint =
        DecodeFile<cspconnectioninfo::FixedServiceEndpoint>(registryPrinted["endpoint"]);
    // Issued a minute ago, so that the set's roots hold now.
    const std::uint64_t issued = nowMS / 1000 * 1000 - 60000;
    const auto set = trust.FakeRegistryEmbeddedTrust(endpoint, bundle, issued);
    embeddedFile = scratch.path() + "/embedded.txt";
    std::ofstream(embeddedFile) << "profile " << set.Profile << "\nbuild-id " << set.BuildID
                                << "\nchannel " << set.Channel << "\nmanifest-envelope "
                                << set.ManifestEnvelope << "\nbundle-envelope "
                                << set.BundleEnvelope << "\nregistry-endpoint-id "
                                << set.RegistryEndpointID << "\nrelease-claim " << set.ReleaseClaim
                                << "\nrelease-manifest-sha256 " << set.ReleaseManifestSHA256
                                << "\ntest-trust 1\n";
    std::string manifest, expires;
    {
      cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(
          cspproducttrust::EmbeddedProductValues{
              set.Profile, set.BuildID, set.Channel, set.ManifestEnvelope, set.BundleEnvelope,
              set.RegistryEndpointID, set.ReleaseClaim, set.ReleaseManifestSHA256, true});
      // Any companion of the realm: the bootstrap trust does not depend on it.
      const auto anyCompanion = trust.Identity("companion-a", "companion", "test.realm", 123456789,
                                               "Front desk", 1, issued);
      auto bootstrap = ASSERT_VALUE(cspcompanionrecords::loadEmbeddedProducerTrust(
          base::WallTime::FromUnixMillis(std::int64_t(nowMS)), anyCompanion));
      const auto digest = bootstrap.ManifestSHA256();
      manifest = base::ToHex(base::ByteView(digest.data(), digest.size()));
      expires = std::to_string(bootstrap.MaximumStatementExpiryMS());
    }
    ASSERT_EQ(RegistryChange("relay-manifest " + manifest + " " + expires), "ok");
  }

  // A change line to the relay and its answer.
  std::string RelayChange(const std::string& line) {
    EXPECT_TRUE(relay->WriteLine(line));
    return relay->ReadLine(kBound).value_or("");
  }
  // A change line to the registry and its answer.
  std::string RegistryChange(const std::string& line) {
    EXPECT_TRUE(registry->WriteLine(line));
    return registry->ReadLine(kBound).value_or("");
  }

  std::unique_ptr<testkit::CompanionDriverProcess> StartDriver() {
    std::filesystem::create_directories(scratch.path() + "/package");
    auto driver = std::make_unique<testkit::CompanionDriverProcess>(
        QS_COMPANION_DRIVER_PROGRAM, scratch.path() + "/package",
        testkit::DriverCorePackage{core.tree.ManifestPath(), core.tree.ManifestSHA256(),
                                   core.runRoot, nowMS},
        std::vector<std::string>{"product"}, "correct horse battery staple", embeddedFile);
    if (!driver->Ready()) {
      ADD_FAILURE() << "the driver did not start: " << driver->output();
      return nullptr;
    }
    return driver;
  }

  static cspidentity::Binding CompanionOf(const testkit::CompanionDriverProcess& driver) {
    cspidentity::Binding binding = driver.Companion();
    EXPECT_EQ(binding.Kind, "companion") << driver.output();
    return binding;
  }

  // "prepare": the copy text, decoded and checked as a controller does.
  std::optional<cspconnectioninfo::DecodedCopy> Prepare(testkit::CompanionDriverProcess& driver,
                                                        const cspidentity::Binding& companion) {
    EXPECT_TRUE(driver.Command("prepare"));
    auto text = driver.Next("copy-text");
    if (!text) {
      ADD_FAILURE() << driver.output();
      return std::nullopt;
    }
    copyText = *text;
    EXPECT_EQ(driver.Next("relay-address").value_or(""), "127.0.0.1:" + relayPort)
        << driver.output();
    EXPECT_TRUE(driver.Next("prepared").has_value()) << driver.output();
    auto decoded = cspconnectioninfo::DecodeCopy(*text);
    if (!decoded) {
      ADD_FAILURE() << decoded.error().Message();
      return std::nullopt;
    }
    EXPECT_TRUE(decoded->body.Companion.Equal(companion));
    EXPECT_FALSE(decoded->body.ValidateReceipt(NowMS()));
    EXPECT_EQ(decoded->body.RouteHandle.view().size(), 32u);
    EXPECT_EQ(decoded->body.RelayEndpoint.EndpointID, relayEndpoint.EndpointID);
    return std::move(*decoded);
  }

  // The controller's product admission: its "qs-link" release under the
  // embedded set's root.
  cspproductadmission::Admission ControllerAdmission() {
    auto verified = ASSERT_VALUE(cspproductrelease::Verify(testkit::ProductControllerRelease(trust),
                                                           trust.PublicKey("root-a")));
    std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("root-a"))};
    return ASSERT_VALUE(cspproductadmission::New(verified, keys));
  }

  // The controller dials the relay on the route of `info`, sends its Join
  // intent and enrols; the driver's prompt is allowed. Returns the prompt.
  std::string JoinAndEnrol(testkit::CompanionDriverProcess& driver,
                           const cspidentity::Binding& companion,
                           const cspconnectioninfo::DecodedCopy& info) {
    auto grant = base::FromHex(driver.Value("grant-digest"));
    EXPECT_TRUE(grant && grant->size() == 32) << driver.output();
    if (!grant) return "";
    intent = testkit::ProductJoinIntent(trust, controller, companion, *grant, NowMS());
    const auto admission = ControllerAdmission();
    auto stream = testkit::DialRendezvousController(
        base::Context::Background(), trust, {"controller-a", controller}, companion, info.body,
        relayEndpoint, kAudience, &admission);
    EXPECT_TRUE(stream) << testkit::ErrorOf(stream) << "\n" << RelayChange("sessions 2");
    if (!stream) return "";
    join.emplace(trust.Key("controller-a").privateKey.view(), intent);
    auto joined = std::async(std::launch::async, [&]() -> base::Error {
      if (base::Error err = join->RunToReadyAck(**stream, **stream)) return err;
      enroll = std::make_unique<testkit::EnrollAgent>(base::AsBytes(kEnrollPassword), controller,
                                                      companion, join->TranscriptHash(),
                                                      join->Keys().AgentConfirmation.view());
      return enroll->RunOverStream(*join, **stream, **stream);
    });
    auto prompt = driver.Next("join-prompt");
    EXPECT_TRUE(prompt.has_value()) << driver.output();
    EXPECT_TRUE(driver.Answer(true));
    const base::Error err = joined.get();
    EXPECT_FALSE(err) << err.Message() << "\n" << driver.output();
    (void)(*stream)->Close();
    return prompt.value_or("");
  }

  // The enrolled controller reaches the companion's post-join endpoint on
  // `role`'s route and logs in; a Login prompt, if the driver shows one, is
  // allowed. The outcome and, once committed, the application channel.
  struct PostJoinLogin {
    base::Result<testkit::LoginDriver::Outcome> outcome = base::Fail("no login");
    std::unique_ptr<testkit::ApplicationController> app;
  };
  // A Login's recovery fields naming the enrolment just made, as a controller
  // that is unsure its acknowledgement arrived sends them: its receipt holds,
  // but the companion has taken the acknowledgement, so it cannot confirm the
  // enrolment as still awaiting it and answers status 2.
  void NameTheEnrolmentToRecover(csplogin::LoginIntentBody& loginIntent) const {
    const auto& receipt = enroll->receiptBody();
    loginIntent.RecoveryEnrollmentID = base::NullableBytes(receipt.EnrollmentID.view());
    loginIntent.RecoveryCommitNonce = base::NullableBytes(receipt.ClientCommitNonce.view());
    loginIntent.RecoveryReceiptHash = base::NullableBytes(
        base::ByteView(enroll->receiptHash().data(), enroll->receiptHash().size()));
  }

  // With `recovery`, the intent names an enrolment the companion cannot
  // confirm (a status-2 Login: no prompt, no channel); `retryRelease` is the
  // companion's retry release for the retry route.
  PostJoinLogin LoginAfterJoin(testkit::CompanionDriverProcess& driver,
                               const cspidentity::Binding& companion, std::string_view role,
                               bool recovery = false, base::ByteView retryRelease = {}) {
    PostJoinLogin out;
    auto stream = testkit::DialPostJoinController(
        base::Context::Background(), trust, {"controller-a", controller}, companion,
        enroll->consent().RouteSet.view(), role, relayEndpoint, kAudience, retryRelease);
    if (!stream) {
      out.outcome = base::Fail(stream.error());
      return out;
    }
    auto loginIntent = testkit::LANLoginIntent(intent, *enroll, NowMS());
    if (recovery) NameTheEnrolmentToRecover(loginIntent);
    testkit::LoginDriver login(trust.Key("controller-a").privateKey.view(), loginIntent,
                               companion.IdentityKey.view(), enroll->binding(),
                               base::AsBytes(kEnrollPassword));
    auto committed =
        std::async(std::launch::async, [&] { return login.RunToCommitted(**stream, **stream); });
    // Until the run reports the channel ready, a Login prompt the driver
    // shows is allowed.
    while (!recovery) {
      auto next = driver.NextOf({"login-prompt", "authenticated", "run-ended"});
      if (!next) break;
      if (next->first == "login-prompt") {
        EXPECT_NE(next->second.find("agent=987654321 "), std::string::npos) << next->second;
        EXPECT_TRUE(driver.Answer(true));
      } else {
        break;
      }
    }
    out.outcome = committed.get();
    if (out.outcome && out.outcome->committed)
      out.app =
          std::make_unique<testkit::ApplicationController>(std::move(*stream), login.TakeChannel());
    return out;
  }

  // The controller ends the session normally ("session_end"): answered.
  static void ExpectSessionEnded(testkit::ApplicationController& app) {
    auto answer = testkit::SessionEndCall(app, "end");
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_TRUE(answer->ErrorCode.empty()) << answer->ErrorCode;
  }

  // The registry's operations so far, in order.
  std::vector<std::string> RegistryLog() {
    std::istringstream words(RegistryChange("log"));
    std::vector<std::string> out;
    std::string word;
    words >> word;  // "log"
    while (words >> word) out.push_back(word);
    return out;
  }

  testkit::TrustFactory trust;
  platform::ScratchDir scratch;
  nativesession::testing::CorePackage core;
  std::uint64_t nowMS = 0;
  cspidentity::Binding controller;
  std::optional<testkit::PeerProcess> relay, registry;
  std::string relayPort, registryDir, embeddedFile, copyText;
  std::map<std::string, std::string> registryPrinted;
  cspconnectioninfo::FixedServiceEndpoint relayEndpoint;
  cspwire::JoinIntentBody intent;
  std::optional<testkit::JoinAgent> join;
  std::unique_ptr<testkit::EnrollAgent> enroll;
};

TEST_F(RelayProcessRoad, PrepareRelayRouteJoinAndEnrol) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  auto info = Prepare(*driver, companion);
  ASSERT_TRUE(info.has_value());

  // The run opens the relay, then publishes the route naming it.
  ASSERT_TRUE(driver->Command("run"));
  ASSERT_TRUE(driver->Next("relay-open").has_value()) << driver->output();
  ASSERT_TRUE(driver->Next("route-published").has_value()) << driver->output();
  const auto route = Fields(RegistryChange("route test.realm 123456789 test"));
  EXPECT_EQ(route.count("revision"), 1u);
  EXPECT_EQ(route.count("relay") ? route.at("relay") : "",
            base::ToHex(relayEndpoint.EndpointID.view()));
  // Once the relay opened, the issuance record is terminal: "relay_opened".
  ASSERT_TRUE(driver->Command("issuance"));
  const auto record = Fields(driver->Next("issuance-record").value_or(""));
  EXPECT_EQ(record.count("state") ? record.at("state") : "", "terminal") << driver->output();
  EXPECT_EQ(record.count("reason") ? record.at("reason") : "", "relay_opened") << driver->output();
  EXPECT_EQ(record.count("id") ? record.at("id") : "",
            base::ToHex(info->body.ConnectionInfoID.view()));

  // The controller joins through the relay; the companion authenticates its
  // intent at the registry and asks; the prompt shows the SAS.
  const std::string prompt = JoinAndEnrol(*driver, companion, *info);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(prompt.find("sas=" + join->SAS() + " "), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(" agent=987654321 "), std::string::npos) << prompt;

  const auto log = RegistryLog();
  std::string all;
  for (const auto& op : log) all += op + " ";
  auto at = [&](std::string_view op) {
    return std::size_t(std::find(log.begin(), log.end(), op) - log.begin());
  };
  for (std::string_view op :
       {"rendezvous_ticket", "target_route_lookup", "target_route_publish", "join_lookup"}) {
    EXPECT_LT(at(op), log.size()) << op << " missing: " << all;
  }
  EXPECT_LT(at("rendezvous_ticket"), at("target_route_publish")) << all;
  EXPECT_LT(at("target_route_lookup"), at("target_route_publish")) << all;
  EXPECT_LT(at("target_route_publish"), at("join_lookup")) << all;
  EXPECT_LT(at("join_lookup"), at("post_join_rendezvous_ticket")) << all;

  EXPECT_EQ(driver->Close(), 0) << driver->output();
  // No line of the driver carries the controller's own texts.
  for (const auto& line : driver->Lines()) {
    EXPECT_EQ(line.find("Service laptop"), std::string::npos) << line;
  }
}

// The post-join Login on the primary endpoint the enrolment registered,
// then a call.
TEST_F(RelayProcessRoad, TheEnrolledControllerLogsInOnThePrimaryEndpointAndCalls) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  auto info = Prepare(*driver, companion);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(driver->Command("run"));
  ASSERT_TRUE(driver->Next("route-published").has_value()) << driver->output();
  JoinAndEnrol(*driver, companion, *info);
  ASSERT_FALSE(HasFailure());
  // Enrolment registered the primary post-join endpoint: the controller
  // reaches it, logs in and calls; the fake core answers.
  auto login = LoginAfterJoin(*driver, companion, cspregistryv2::kRouteRolePrimaryLogin);
  ASSERT_TRUE(login.outcome) << testkit::ErrorOf(login.outcome) << "\n"
                             << RelayChange("sessions 4") << "\n"
                             << (driver->Next("run-ended").value_or("")) << "\n"
                             << driver->output();
  ASSERT_NE(login.app, nullptr) << driver->output();
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*login.app, "r1"));
  ExpectSessionEnded(*login.app);
  auto ended = driver->Next("run-ended");
  ASSERT_TRUE(ended.has_value()) << driver->output();
  EXPECT_EQ(*ended, "ok") << driver->output();

  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

// A controller that leaves the relay while its Join is asked about: the
// prompt closes by itself and the run ends; after a new preparation the
// controller comes back, is asked afresh and enrols.
TEST_F(RelayProcessRoad, AControllerThatLeavesWhileItsJoinIsAskedIsAskedAfreshWhenItComesBack) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  auto info = Prepare(*driver, companion);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(driver->Command("run"));
  ASSERT_TRUE(driver->Next("route-published").has_value()) << driver->output();
  {
    auto grant = base::FromHex(driver->Value("grant-digest"));
    ASSERT_TRUE(grant && grant->size() == 32) << driver->output();
    const auto leavingIntent =
        testkit::ProductJoinIntent(trust, controller, companion, *grant, NowMS());
    const auto admission = ControllerAdmission();
    auto stream = testkit::DialRendezvousController(
        base::Context::Background(), trust, {"controller-a", controller}, companion, info->body,
        relayEndpoint, kAudience, &admission);
    ASSERT_TRUE(stream) << testkit::ErrorOf(stream);
    testkit::JoinAgent leaving(trust.Key("controller-a").privateKey.view(), leavingIntent);
    ASSERT_FALSE(leaving.RunToReadyAck(**stream, **stream));
    ASSERT_TRUE(driver->Next("join-prompt").has_value()) << driver->output();
    (void)(*stream)->Close();
    // Nobody answers: the prompt closes with the Join, and the run ends.
    std::optional<std::string> closed, ended;
    while (!closed || !ended) {
      auto line = driver->NextOf({"join-prompt-closed", "run-ended"});
      if (!line) break;
      (line->first == "run-ended" ? ended : closed) = line->second;
    }
    EXPECT_TRUE(closed.has_value()) << driver->output();
    ASSERT_TRUE(ended.has_value()) << driver->output();
    EXPECT_TRUE(ended->starts_with("error ")) << *ended;
  }

  // It comes back on a new preparation: asked afresh, allowed and enrolled.
  info = Prepare(*driver, companion);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(driver->Command("run"));
  ASSERT_TRUE(driver->Next("route-published").has_value()) << driver->output();
  const std::string prompt = JoinAndEnrol(*driver, companion, *info);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(prompt.find("sas=" + join->SAS() + " "), std::string::npos) << prompt;
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

}  // namespace
}  // namespace productlan

namespace productlan {
namespace {

// The controller's first Login names an enrolment the companion cannot
// confirm: it ends in status 2 with the retry endpoint published, the retry
// Login on that route succeeds, and the status-2 record is gone.
TEST_F(RelayProcessRoad, AStatus2LoginIsRetriedOnThePublishedRetryRoute) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  auto info = Prepare(*driver, companion);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(driver->Command("run"));
  ASSERT_TRUE(driver->Next("route-published").has_value()) << driver->output();
  JoinAndEnrol(*driver, companion, *info);
  ASSERT_FALSE(HasFailure());

  auto first =
      LoginAfterJoin(*driver, companion, cspregistryv2::kRouteRolePrimaryLogin, /*recovery=*/true);
  ASSERT_TRUE(first.outcome) << testkit::ErrorOf(first.outcome) << "\n" << driver->output();
  EXPECT_EQ(first.outcome->reconciliation.Status, 2u);
  EXPECT_FALSE(first.outcome->committed.has_value());
  ASSERT_FALSE(first.outcome->reconciliation.RetryRelease.view().empty());
  ASSERT_TRUE(driver->Command("status2"));
  EXPECT_EQ(driver->Next("status2-records").value_or(""), "1") << driver->output();

  auto retry =
      LoginAfterJoin(*driver, companion, cspregistryv2::kRouteRoleStatus2Retry, /*recovery=*/false,
                     first.outcome->reconciliation.RetryRelease.view());
  ASSERT_TRUE(retry.outcome) << testkit::ErrorOf(retry.outcome) << "\n" << driver->output();
  ASSERT_NE(retry.app, nullptr) << driver->output();
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*retry.app, "r1"));
  // The record goes once the retry Login's session has ended well.
  ExpectSessionEnded(*retry.app);
  EXPECT_EQ(driver->Next("run-ended").value_or(""), "ok") << driver->output();
  ASSERT_TRUE(driver->Command("status2"));
  EXPECT_EQ(driver->Next("status2-records").value_or(""), "0") << driver->output();
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

}  // namespace
}  // namespace productlan

namespace productlan {
namespace {

// Kills of the driver, each followed by a restart on the same root.
class RelayProcessKills : public RelayProcessRoad {
 protected:
  // The "issuance-record" line's fields, asked for now.
  std::map<std::string, std::string> Issuance(testkit::CompanionDriverProcess& driver) {
    EXPECT_TRUE(driver.Command("issuance"));
    return Fields(driver.Next("issuance-record").value_or(""));
  }
};

// The relay opening stalls at the registry's "rendezvous_ticket" when the
// driver is killed: the record is still active, the next preparation adopts
// it (the same copy text, the owner epoch one higher) and the controller
// holding the first copy text joins and logs in.
TEST_F(RelayProcessKills, WhileTheTicketStallsTheNextPreparationAdoptsTheIssuance) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  auto info = Prepare(*driver, companion);
  ASSERT_TRUE(info.has_value());
  const std::string first = copyText;
  const auto issued = Fields(driver->Value("issuance-record"));
  ASSERT_EQ(issued.count("epoch"), 1u) << driver->output();

  ASSERT_EQ(RegistryChange("fault stall operation rendezvous_ticket times 1"), "ok");
  ASSERT_TRUE(driver->Command("run"));
  ASSERT_EQ(RegistryChange("await-faults 1"), "ok");
  driver->Kill();

  driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const auto left = Issuance(*driver);
  EXPECT_TRUE(left.count("state") && left.at("state").starts_with("active")) << driver->output();
  EXPECT_EQ(left.count("id") ? left.at("id") : "", issued.at("id"));
  auto again = Prepare(*driver, companion);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(copyText, first);
  const auto adopted = Fields(driver->Value("issuance-record"));
  EXPECT_EQ(adopted.count("id") ? adopted.at("id") : "", issued.at("id"));
  EXPECT_EQ(adopted.count("epoch") ? adopted.at("epoch") : "",
            std::to_string(std::stoull(issued.at("epoch")) + 1))
      << driver->output();

  ASSERT_TRUE(driver->Command("run"));
  ASSERT_TRUE(driver->Next("route-published").has_value()) << driver->output();
  JoinAndEnrol(*driver, companion, *info);  // the first copy text's
  ASSERT_FALSE(HasFailure());
  auto login = LoginAfterJoin(*driver, companion, cspregistryv2::kRouteRolePrimaryLogin);
  ASSERT_TRUE(login.outcome) << testkit::ErrorOf(login.outcome) << "\n" << driver->output();
  ASSERT_NE(login.app, nullptr) << driver->output();
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*login.app, "r1"));
  ExpectSessionEnded(*login.app);
  EXPECT_TRUE(driver->Next("run-ended").has_value()) << driver->output();
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

// Killed once the relay opened, the driver leaves a terminal record; the
// next preparation issues a new ConnectionInfo.
TEST_F(RelayProcessKills, AfterTheRelayOpenedTheNextPreparationIssuesANewID) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  auto info = Prepare(*driver, companion);
  ASSERT_TRUE(info.has_value());
  const std::string firstID = base::ToHex(info->body.ConnectionInfoID.view());
  ASSERT_TRUE(driver->Command("run"));
  ASSERT_TRUE(driver->Next("relay-open").has_value()) << driver->output();
  driver->Kill();

  driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  auto record = Issuance(*driver);
  EXPECT_EQ(record.count("state") ? record.at("state") : "", "terminal") << driver->output();
  EXPECT_EQ(record.count("id") ? record.at("id") : "", firstID);
  auto fresh = Prepare(*driver, companion);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(base::ToHex(fresh->body.ConnectionInfoID.view()), firstID);
  record = Issuance(*driver);
  EXPECT_EQ(record.count("state") ? record.at("state") : "", "active_unpaired") << driver->output();
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

// Killed while it prepares a status-2 retry (its retry endpoint ticket held
// at the registry, the recovery record written), the driver leaves the
// record; the package's next opening retires it.
TEST_F(RelayProcessKills, DuringAStatus2PreparationTheNextStartRetiresTheRecord) {
  auto driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  const cspidentity::Binding companion = CompanionOf(*driver);
  auto info = Prepare(*driver, companion);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(driver->Command("run"));
  ASSERT_TRUE(driver->Next("route-published").has_value()) << driver->output();
  JoinAndEnrol(*driver, companion, *info);
  ASSERT_FALSE(HasFailure());

  // The primary endpoint's ticket was the last one: the next is the retry
  // endpoint's, which the status-2 preparation asks for.
  ASSERT_EQ(RegistryChange("fault stall operation post_join_rendezvous_ticket times 1"), "ok");
  auto stream = testkit::DialPostJoinController(
      base::Context::Background(), trust, {"controller-a", controller}, companion,
      enroll->consent().RouteSet.view(), cspregistryv2::kRouteRolePrimaryLogin, relayEndpoint,
      kAudience);
  ASSERT_TRUE(stream) << testkit::ErrorOf(stream) << "\n" << driver->output();
  auto loginIntent = testkit::LANLoginIntent(intent, *enroll, NowMS());
  NameTheEnrolmentToRecover(loginIntent);
  testkit::LoginDriver login(trust.Key("controller-a").privateKey.view(), loginIntent,
                             companion.IdentityKey.view(), enroll->binding(),
                             base::AsBytes(kEnrollPassword));
  auto outcome =
      std::async(std::launch::async, [&] { return login.RunToCommitted(**stream, **stream); });
  ASSERT_EQ(RegistryChange("await-faults 1"), "ok");
  ASSERT_TRUE(driver->Command("status2"));
  EXPECT_EQ(driver->Next("status2-records").value_or(""), "1") << driver->output();
  driver->Kill();
  // The companion went before the Login's status-2 answer.
  const auto ended = outcome.get();
  EXPECT_FALSE(ended && ended->reconciliation.Status == 2u);
  (void)(*stream)->Close();

  driver = StartDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(driver->Command("status2"));
  EXPECT_EQ(driver->Next("status2-records").value_or(""), "0") << driver->output();
  EXPECT_EQ(driver->Close(), 0) << driver->output();
}

}  // namespace
}  // namespace productlan
