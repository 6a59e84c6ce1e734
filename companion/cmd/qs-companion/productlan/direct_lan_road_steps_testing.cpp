// The direct LAN road fixture's controller steps and what it reads back:
// the console, the invitation's code, the bootstrap, the join and login
// intents, the vault's credential, the host's reports and the receipts.
#include "companion/cmd/qs-companion/productlan/direct_lan_road_fixture_testing.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <utility>

#include "base/context.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/csplogin/login.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspwire/join.h"
#include "companion/e2ee/identifiers.h"
#include "testkit/bootstrap_client.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_direct_lan_package.h"
#include "testkit/fake_protocol_host.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/real_direct_lan_ports.h"

namespace productlan {
namespace direct_lan_road_test {

using namespace std::chrono_literals;

productLANOutput Console::Func() {
  return [this](std::string_view t) {
    std::lock_guard lock(mu);
    text += t;
    cv.notify_all();
  };
}

bool Console::WaitFor(std::string_view want) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, 120s, [&] { return text.find(want) != std::string::npos; });
}

std::string Console::Take() {
  std::lock_guard lock(mu);
  return std::exchange(text, {});
}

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

std::string DirectLANRoad::ShownCode() {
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

std::unique_ptr<cspcarrier::Conn> DirectLANRoad::Dial() {
  return ASSERT_VALUE(cspcarrier::DialTCP(
      base::Context::Background(), {*cspconnectioninfo::ParseIPAddress("127.0.0.1"), port}));
}

base::Result<std::unique_ptr<testkit::BootstrapClient>> DirectLANRoad::Bootstrap(
    const std::string& password, bool guess) {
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

cspwire::JoinIntentBody DirectLANRoad::Intent() {
  auto intent = m.trust.JoinIntent(controller, companion,
                                   static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()));
  auto grant = ASSERT_VALUE(cspsupervisor::EffectiveGrantDigest(consent.CanonicalGrant));
  intent.RequestedGrantDigest = base::NullableBytes(base::ByteView(grant));
  intent.AgentProductRelease = base::NullableBytes(
      m.Release("qs-link", cspbootstrap::testing::Material::ControllerPartners()));
  return intent;
}

csplogin::LoginIntentBody DirectLANRoad::LoginIntent(const cspwire::JoinIntentBody& join,
                                                     const testkit::EnrollAgent& enroll) {
  return testkit::LANLoginIntent(join, enroll,
                                 static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()));
}

bool DirectLANRoad::CredentialStored() {
  auto head = cspsupervisor::loadCompanionCredentialHead(
      store, "test.realm", controller.Fingerprint.view(), companion.Fingerprint.view());
  return head.has_value() && head->Head.Pending.Generation == 1;
}

cspcompanionrecords::ProtocolHostError DirectLANRoad::NextReport(
    const std::function<void()>& attempt) {
  auto protocol = package->Protocol();
  auto report = std::async(std::launch::async, [&] { return protocol->Errors().Receive(); });
  do attempt();
  while (report.wait_for(0s) != std::future_status::ready);
  auto got = report.get();
  EXPECT_TRUE(got.has_value());
  return got ? *got : cspcompanionrecords::ProtocolHostError{};
}

std::string DirectLANRoad::receipts() const { return scratch.path() + "/receipts"; }

std::vector<std::string> DirectLANRoad::ReceiptFiles() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(receipts(), ec))
    files.push_back(entry.path().string());
  return files;
}

void DirectLANRoad::WaitClosed(cspcarrier::Conn& c) {
  std::uint8_t b[64];
  while (c.Read(base::MutableByteView(b, sizeof b)).n > 0) {
  }
}

}  // namespace direct_lan_road_test
}  // namespace productlan
