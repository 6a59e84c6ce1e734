// The product curl host with its real curl front, reached by the real curl
// the way an agent follows a copied publication: redeem the descriptor, then
// call the agent operation API with the bearer line.
//
// The LAN route publishes a routable-looking address (192.168.1.20) that is
// not this machine's; the client keeps the published TLS name, port and pin
// and only its connect-to target is rewritten to 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/supervisor_operations_testing.h"
#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspcurl/persistence.h"
#include "companion/cspsessionhosts/product_curl_endpoint_catalog.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_host_testing.h"
#include "companion/cspsessionhosts/product_curl_package_testing.h"
#include "companion/cspsessionhosts/product_curl_testing.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_endpoint_readiness.h"
#include "testkit/fake_local_gui.h"
#include "testkit/fake_product_host.h"
#include "testkit/fake_relay.h"
#include "testkit/pinned_curl.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;
using cspsessionhosts::testing_util::CallPayload;
using cspsessionhosts::testing_util::MaintenanceList;

// The text of member `name` (a string) in the copy text; its first match.
std::string StringMember(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return text.substr(start, text.find('"', start) - start);
}

// What an agent takes from a copied publication: the pin, the first
// candidate's URL and connect-to mapping, and the descriptor (the last
// member of the text).
struct CopiedRecipe {
  explicit CopiedRecipe(const std::string& text) {
    pin = StringMember(text, "spki_pin");
    url = StringMember(text, "url");
    connectTo = StringMember(text, "connect_to");
    const std::string key = "\"descriptor\":";
    const std::size_t at = text.rfind(key);
    if (at != std::string::npos && text.ends_with('}'))
      descriptor = text.substr(at + key.size(), text.size() - at - key.size() - 1);
  }
  // The mapping with its target ("host:port" after the TLS name and port)
  // replaced by `target`.
  std::string ConnectingTo(const std::string& target) const {
    const std::size_t second = connectTo.find(':', connectTo.find(':') + 1);
    return connectTo.substr(0, second + 1) + target;
  }
  std::string pin, url, connectTo, descriptor;
};

class ProductCurlHostCurlTest : public cspsessionhosts::testing_util::ProductCurlHostFixture {
 protected:
  void SetUp() override {
    if (::access(testkit::kCurlProgram, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    // The fake gets the real endpoint catalog manager on the same vault; the
    // real runtime has its own.
    if (fake) {
      fake->EndpointAPI = cspsessionhosts::productCurlEndpointCatalog(
          ASSERT_VALUE(cspendpointapi::New(store, readiness)));
    }
    gui.SetAutoAnswer(true);
  }
  void TearDown() override {
    gui.EndSession();
    if (host) (void)host->Close();
    host.reset();
    ReleaseRuntime();
  }

  // Starts the host with the real front, as the developer page does.
  void StartHost(const std::string& mode, const std::string& relay = "") {
    auto config = ASSERT_VALUE(cspsessionhosts::NewMaintenanceProductCurlConfig(
        builders, Now(), Now() + 1h, mode, gui.Consent(), "127.0.0.1:0", "192.168.1.20", relay, "",
        gui.Cooperative(), callers.Factory()));
    cspsessionhosts::testing_util::FakePackage package;
    package.Runtime = runtime;
    package.Identity = cspsessionhosts::testing_util::CompanionIdentity();
    host = ASSERT_VALUE(cspsessionhosts::StartProductCurlHost(
        &package, builders, base::Context::Background(), std::move(config)));
  }

  // A fresh publication's copy text.
  std::string CopyText() {
    auto publication = host->Issue(base::Context::Background());
    EXPECT_TRUE(publication) << testkit::ErrorOf(publication);
    if (!publication) return {};
    auto text = publication->CopyText();
    publication->WipeSecret();
    EXPECT_TRUE(text) << testkit::ErrorOf(text);
    return text ? std::string(base::AsString(text->view())) : std::string();
  }

  std::string File(const std::string& name, const std::string& content) {
    std::string path = scratch / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Redeems the recipe's descriptor; the reply.
  testkit::CurlReply Redeem(const testkit::PinnedCurl& curl, const CopiedRecipe& recipe) {
    return curl.Request({"-H", "Content-Type: application/json", "--data-binary",
                         "@" + File("descriptor.json", recipe.descriptor),
                         recipe.url + "/v1/curl/redeem"});
  }

  // POST /v1/calls with the bearer file's line.
  testkit::CurlReply Call(const testkit::PinnedCurl& curl, const CopiedRecipe& recipe,
                          const std::string& bearerFile, const std::string& payload) {
    return curl.Request({"-H", "@" + bearerFile, "-H", "Content-Type: application/json",
                         "--data-binary", payload, recipe.url + "/v1/calls"});
  }

  static std::int64_t InAMinute() { return *base::SystemWallClock().Now().Add(1min)->UnixMillis(); }

  std::shared_ptr<testkit::FakeEndpointReadiness> readiness =
      std::make_shared<testkit::FakeEndpointReadiness>();
  std::shared_ptr<cspsessionhosts::ProductCurlHost> host;
};

TEST_P(ProductCurlHostCurlTest, ACopiedLanPublicationIsRedeemedAndCalledThrough) {
  ASSERT_NO_FATAL_FAILURE(StartHost("lan"));
  const CopiedRecipe recipe(CopyText());
  ASSERT_FALSE(recipe.descriptor.empty());
  EXPECT_EQ(recipe.pin, host->Identity().SPKIPin);
  const std::string port = recipe.url.substr(recipe.url.rfind(':') + 1);
  const testkit::PinnedCurl curl{recipe.pin, recipe.ConnectingTo("127.0.0.1:" + port)};

  testkit::CurlReply redeemed = Redeem(curl, recipe);
  ASSERT_EQ(redeemed.status, "HTTP/1.1 201 Created") << redeemed.body;
  EXPECT_TRUE(
      std::regex_match(redeemed.body, std::regex("Authorization: QS-Curl [A-Za-z0-9_-]+\n")))
      << redeemed.body;
  auto prompts = gui.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(std::regex_match(prompts[0].ControllerName, std::regex("Curl Agent [0-9]{9}")))
      << prompts[0].ControllerName;
  EXPECT_EQ(prompts[0].RequestedCapabilities, MaintenanceList());
  const std::string bearer = File("bearer.txt", redeemed.body);

  testkit::CurlReply discovery = curl.Request({"-H", "@" + bearer, recipe.url + "/v1/discovery"});
  ASSERT_EQ(discovery.status, "HTTP/1.1 200 OK") << discovery.body;
  EXPECT_NE(discovery.body.find("\"type\":\"companion\""), std::string::npos) << discovery.body;
  EXPECT_NE(discovery.body.find("companion:123456789"), std::string::npos) << discovery.body;

  testkit::CurlReply info = Call(curl, recipe, bearer, CallPayload("r-1", "companion_system_info"));
  ASSERT_EQ(info.status, "HTTP/1.1 200 OK") << info.body;
  EXPECT_NE(info.body.find("\"state\":\"completed\""), std::string::npos) << info.body;
  auto caller = callers.Last();
  ASSERT_NE(caller, nullptr);
  {
    std::lock_guard lock(caller->Native.Mu);
    ASSERT_EQ(caller->Native.Seen.size(), 1u);
    EXPECT_EQ(caller->Native.Seen[0].Operation, "system.info");
    EXPECT_EQ(caller->Native.Seen[0].Category, "system");
    EXPECT_EQ(caller->Native.Seen[0].Sequence, 1048577u);
    EXPECT_TRUE(caller->Native.Refused.empty());
  }

  // The endpoint catalog manager answers its own operations; the native
  // caller never sees them.
  testkit::CurlReply snapshot =
      Call(curl, recipe, bearer, CallPayload("r-s", "endpoint_catalog_snapshot"));
  ASSERT_EQ(snapshot.status, "HTTP/1.1 200 OK") << snapshot.body;
  EXPECT_NE(snapshot.body.find("\"state\":\"completed\""), std::string::npos) << snapshot.body;
  {
    std::lock_guard lock(caller->Native.Mu);
    EXPECT_EQ(caller->Native.Seen.size(), 1u);
  }

  // A mutating call needs an idempotency key, and runs once per key.
  const std::string arguments = R"({"path":"/tmp/product-curl-test"})";
  const std::int64_t deadline = InAMinute();
  testkit::CurlReply unkeyed = Call(
      curl, recipe, bearer, CallPayload("r-2", "companion_files_remove", arguments, "", deadline));
  EXPECT_EQ(unkeyed.status, "HTTP/1.1 400 Bad Request") << unkeyed.body;
  EXPECT_EQ(unkeyed.body, "request rejected\n");
  for (const char* requestID : {"r-3", "r-4"}) {
    SCOPED_TRACE(requestID);
    testkit::CurlReply keyed = Call(
        curl, recipe, bearer,
        CallPayload(requestID, "companion_files_remove", arguments, "remove-key-000001", deadline));
    ASSERT_EQ(keyed.status, "HTTP/1.1 200 OK") << keyed.body;
    EXPECT_NE(keyed.body.find("\"state\":\"completed\""), std::string::npos) << keyed.body;
    EXPECT_NE(keyed.body.find(std::string("\"request_id\":\"") + requestID + "\""),
              std::string::npos)
        << keyed.body;
  }
  {
    std::lock_guard lock(caller->Native.Mu);
    ASSERT_EQ(caller->Native.Seen.size(), 2u);
    EXPECT_EQ(caller->Native.Seen[1].Operation, "files.delete");
  }

  // Closing the host ends the route with the attachment.
  EXPECT_FALSE(host->Close());
  EXPECT_NE(curl.Request({"-H", "@" + bearer, recipe.url + "/v1/discovery"}).exit, 0);
  EXPECT_EQ(caller->Closes.load(), 1);
}

// An agent's curl that goes away while the local person is asked takes the
// question with it: the question closes, and an answer given afterwards
// approves nothing.
TEST_P(ProductCurlHostCurlTest, ACurlThatGivesUpWhileAskedTakesTheQuestionWithIt) {
  ASSERT_NO_FATAL_FAILURE(StartHost("lan"));
  gui.SetAutoAnswer(std::nullopt);
  const CopiedRecipe recipe(CopyText());
  ASSERT_FALSE(recipe.descriptor.empty());
  const std::string port = recipe.url.substr(recipe.url.rfind(':') + 1);
  const testkit::PinnedCurl curl{recipe.pin, recipe.ConnectingTo("127.0.0.1:" + port)};
  const auto asked = gui.Asked();
  const auto closed = gui.Closed();
  auto client = curl.Start({"-H", "Content-Type: application/json", "--data-binary",
                            "@" + File("descriptor.json", recipe.descriptor),
                            recipe.url + "/v1/curl/redeem"});
  auto limit = base::WithTimeout(base::Context::Background(), 30s, base::SystemContinuousClock());
  ASSERT_FALSE(asked->Wait(limit.ctx)) << "the redemption never reached the question";
  client->Stop();
  ASSERT_FALSE(closed->Wait(limit.ctx)) << "the question outlived the agent's curl";
  EXPECT_FALSE(gui.Answer(true));
  EXPECT_EQ(gui.Prompts().size(), 1u);
}

TEST_P(ProductCurlHostCurlTest, ARelayPublicationIsRedeemedThroughTheRelay) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  GiveRelease(admissions);
  testkit::FakeRelayOptions options;
  options.rp1 = true;
  options.rp1Reply = admissions.RelayLine;
  auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(options)));
  ASSERT_NO_FATAL_FAILURE(StartHost("relay", relay->Addr().ToString()));

  const CopiedRecipe recipe(CopyText());
  ASSERT_FALSE(recipe.descriptor.empty());
  EXPECT_EQ(recipe.connectTo, host->Identity().Host + ":" + std::to_string(relay->Port()) + ":" +
                                  relay->Addr().ToString());
  // The fake relay takes its raw clients on a port of their own.
  const testkit::PinnedCurl curl{
      recipe.pin, recipe.ConnectingTo("127.0.0.1:" + std::to_string(relay->RawClientAddr().port))};
  testkit::CurlReply redeemed = Redeem(curl, recipe);
  ASSERT_EQ(redeemed.status, "HTTP/1.1 201 Created") << redeemed.body;
  const std::string bearer = File("bearer.txt", redeemed.body);
  testkit::CurlReply discovery = curl.Request({"-H", "@" + bearer, recipe.url + "/v1/discovery"});
  EXPECT_EQ(discovery.status, "HTTP/1.1 200 OK") << discovery.body;
  // A reply curl has read was delivered, however soon the close follows it:
  // no attachment was retired for it and the close is clean.
  base::Error closed = host->Close();
  EXPECT_FALSE(closed) << closed;
  EXPECT_EQ(curl.Request({"-H", "@" + bearer, recipe.url + "/v1/discovery"})
                .status.rfind("HTTP/1.1 200", 0),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ProductCurlHostCurlTest,
                         cspsessionhosts::testing_util::kBothRuntimes,
                         cspsessionhosts::testing_util::RuntimeParamName);

}  // namespace
}  // namespace cspcompanionruntime
