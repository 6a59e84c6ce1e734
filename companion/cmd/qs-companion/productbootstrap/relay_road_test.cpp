// The relay road end to end: the product bootstrap over the fake relay
// (protocol 1, plain TCP, product acknowledgement) with a serve function
// that adds the companion's binding and a registry setup handler as the
// console host's does, its invitation taken from the view file and received
// by the Python wormhole client, and the testkit controller through the
// relay: the copy text from the private and the public server, then a
// registry setup on a second private attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspbootstrap/server.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspwire/json.h"
#include "companion/cspwormhole/send.h"
#include "companion/cspwormhole/send_testing.h"
#include "companion/cspwormhole/words.h"
#include "companion/e2ee/identifiers.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"
#include "testkit/peer_process.h"
#include "testkit/wormhole_mailbox.h"

namespace productbootstrap {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CopyAnswer {
  std::string connection_info;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&CopyAnswer::connection_info>("connection_info"));
  }
};

class RelayRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qs-relay-road-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    ASSERT_TRUE(mailbox.Start()) << mailbox.output();
    cspwormhole::testing::SetDefaultRendezvousURL(mailbox.URL());
    testkit::FakeRelayOptions o;
    o.rp1 = true;
    o.rp1Reply = ASSERT_VALUE(m.Relay().Acknowledgement());
    o.pairRoutes = true;
    relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
  }
  void TearDown() override {
    cspwormhole::testing::SetDefaultRendezvousURL("");
    relay.reset();
    mailbox.Stop();
    fs::remove_all(root);
  }

  // As the console host's serve function: the companion's binding and the
  // registry setup handler, then the package's server.
  ServeFunc Serve() {
    return [this](const base::Context& ctx, bool isPublic, cspbootstrap::ServerConfig c) {
      c.Companion = m.CompanionBinding();
      c.RegistrySetup =
          [this](const base::Context&, const std::shared_ptr<cspbootstrap::DirectRegistrySession>&,
                 const cspapplication::RegistrySetupRequest& request) -> base::Result<std::string> {
        setupCalls.fetch_add(1);
        if (request.Action == "prepare")
          return R"({"setup_id":")" + request.SetupID +
                 R"(","state":"prepared","connection_info":"QS-LINK-JOIN-1:x","endpoint_proof":"cHJvb2Y="})";
        if (request.Action == "authorize")
          return R"({"setup_id":")" + request.SetupID + R"(","state":"authorized"})";
        return base::Fail(cspbootstrap::ErrDirectRegistrySetupUnavailable);
      };
      return isPublic ? cspbootstrap::ServePublic(ctx, std::move(c))
                      : cspbootstrap::Serve(ctx, std::move(c));
    };
  }

  productBootstrapInputs Inputs() {
    productBootstrapInputs in;
    in.root = root.string();
    in.computerID = "123456789";
    in.relayAddress = relay->Addr().ToString();
    in.connectionInfo = [copy = copy](const base::Context&) -> base::Result<std::string> {
      return copy;
    };
    in.accessPath = (root / "access.json").string();
    in.publicRouteHandle = ASSERT_VALUE(cspbootstrap::NewPublicRouteHandle());
    in.requestedExpiry = cspwormhole::SystemNow().Add(10min);
    in.admission = m.Companion();
    in.clock = [] { return cspwormhole::SystemNow(); };
    in.serve = Serve();
    return in;
  }

  // The code the invitation's view file shows, once it shows one.
  std::string ViewCode() {
    const std::regex code("\"code\":\"([^\"]+)\"");
    for (int i = 0; i < 6000; ++i) {
      const std::string view = ReadAll(root / kInvitationView);
      std::smatch found;
      if (std::regex_search(view, found, code)) return found[1];
      base::Context::Background().WaitFor(10ms);
    }
    return "";
  }

  std::unique_ptr<testkit::BootstrapClient> Client(const productBootstrapInputs& in,
                                                   const std::string& password, bool isPublic) {
    testkit::BootstrapClientOptions o;
    o.realm = in.relayAddress;
    o.computerID = in.computerID;
    o.password = password;
    o.productRelease = m.ControllerRelease("qs-link");
    const auto controller = m.Controller("qs-link");
    std::string locator;
    if (isPublic) {
      o.routeHandle = in.publicRouteHandle;
      locator = ASSERT_VALUE(cspbootstrap::publicLocator(in.relayAddress, in.computerID));
    } else {
      o.routeHandle = ASSERT_VALUE(
          e2ee::TemporaryBootstrapRoute(in.relayAddress, in.computerID, base::AsBytes(password)));
    }
    auto conn = ASSERT_VALUE(testkit::DialBootstrapController(Within(30s), in.relayAddress,
                                                              o.routeHandle, locator, &controller));
    return ASSERT_VALUE(testkit::BootstrapClient::Handshake(Within(60s), std::move(conn), o));
  }

  // The copy text a controller receives, checked for this companion.
  void ExpectCopyText(testkit::BootstrapClient& client) {
    ASSERT_FALSE(client.Send(Within(30s), "bootstrap", "connection_info"));
    auto answer = ASSERT_VALUE(client.Read(Within(30s)));
    CopyAnswer got;
    ASSERT_FALSE(cspwire::DecodeJSONObject(answer.plaintext, 500000, got));
    auto decoded = ASSERT_VALUE(cspconnectioninfo::DecodeCopy(got.connection_info));
    EXPECT_EQ(decoded.body.Companion.PublicID.Wire(), "123456789");
    EXPECT_EQ(base::ToBytes(decoded.body.Companion.IdentityKey.view()),
              base::ToBytes(m.CompanionBinding().IdentityKey.view()));
  }

  base::Context Within(base::Duration d) {
    contexts.push_back(
        base::WithTimeout(base::Context::Background(), d, base::SystemContinuousClock()));
    return contexts.back().ctx;
  }

  cspbootstrap::testing::Material m;
  std::string copy = m.CopyText();
  fs::path root;
  testkit::WormholeMailbox mailbox;
  std::unique_ptr<testkit::FakeRelay> relay;
  std::atomic<int> setupCalls{0};
  std::vector<base::CancelableContext> contexts;
};

TEST_F(RelayRoad, InvitationCopyTextAndRegistrySetupThroughTheRelay) {
  const auto in = Inputs();
  auto b = ASSERT_VALUE(startProductBootstrap(base::Context::Background(), in));
  ASSERT_EQ(relay->WaitSessions(2, 30s).size(), 2u);

  // The phone's invitation: the code from the view file, the payload from
  // the wormhole client.
  const std::string code = ViewCode();
  ASSERT_FALSE(code.empty());
  auto expanded = ASSERT_VALUE(cspwormhole::ExpandDisplayCode(code));
  testkit::PeerProcess rx({"/usr/bin/wormhole", "--appid", cspwormhole::ApplicationID(),
                           "--relay-url", mailbox.URL(), "receive", "--only-text", expanded});
  ASSERT_EQ(rx.Wait(60s), 0) << rx.output();
  const std::string payload = rx.output();
  EXPECT_NE(payload.find(R"("search":"relay_password_private")"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("address":")" + in.relayAddress + R"(")"), std::string::npos)
      << payload;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(payload, found, std::regex("\"password\":\"([0-9a-f]{48})\"")))
      << payload;
  const std::string password = found[1];

  // The private server hands the controller the copy text.
  auto privateClient = Client(in, password, /*isPublic=*/false);
  ExpectCopyText(*privateClient);
  // The public server answers the same to its mobile-style password.
  auto publicClient = Client(in, ReadAll(b->publicPasswordPath()), /*isPublic=*/true);
  ExpectCopyText(*publicClient);

  // A second private attempt runs the registry setup.
  auto setup = Client(in, password, /*isPublic=*/false);
  const std::string id = "0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(setup->Send(Within(30s), "bootstrap", "registry_setup"));
  ASSERT_TRUE(setup->Read(Within(30s)));
  ASSERT_FALSE(
      setup->Send(Within(30s), "registry-prepare",
                  R"({"action":"prepare","setup_id":")" + id + R"(","public_registry":{}})"));
  auto prepared = ASSERT_VALUE(setup->Read(Within(30s)));
  EXPECT_NE(prepared.plaintext.find(R"("state":"prepared")"), std::string::npos)
      << prepared.plaintext;
  ASSERT_FALSE(
      setup->Send(Within(30s), "registry-authorize",
                  R"({"action":"authorize","setup_id":")" + id + R"(","grant":"grant-1"})"));
  auto authorized = ASSERT_VALUE(setup->Read(Within(30s)));
  EXPECT_NE(authorized.plaintext.find(R"("state":"authorized")"), std::string::npos)
      << authorized.plaintext;
  EXPECT_EQ(setupCalls.load(), 2);

  const fs::path dir = b->material().runRoot;
  b->retire();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(in.accessPath));
  EXPECT_FALSE(fs::exists(root / kInvitationView));
}

}  // namespace
}  // namespace productbootstrap
