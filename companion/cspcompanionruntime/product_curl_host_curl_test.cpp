// The product curl host with its real curl front, reached by the real curl
// the way an agent follows a copied publication: redeem the descriptor, then
// call the agent operation API with the bearer line.
//
// The LAN route publishes a routable-looking address (192.168.1.20) that is
// not this machine's; the client keeps the published TLS name, port and pin
// and only its connect-to target is rewritten to 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "companion/cspsessionhosts/product_curl_calls_testing.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_host_curl_fixture_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_local_gui.h"
#include "testkit/fake_product_runtime.h"
#include "testkit/pinned_curl.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;
using cspsessionhosts::product_curl_host_curl_test::CopiedRecipe;
using cspsessionhosts::product_curl_host_curl_test::ProductCurlHostCurlTest;
using cspsessionhosts::testing_util::CallPayload;
using cspsessionhosts::testing_util::MaintenanceList;

// Whether `body` is the one bearer line a redemption answers:
// "Authorization: QS-Curl ", a token of [A-Za-z0-9_-]+, and the line end.
bool IsBearerLine(const std::string& body) {
  constexpr std::string_view kPrefix = "Authorization: QS-Curl ";
  return body.size() > kPrefix.size() + 1 && body.starts_with(kPrefix) && body.ends_with('\n') &&
         body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-",
                                kPrefix.size()) == body.size() - 1;
}

// Whether `name` is "Curl Agent " and nine digits.
bool IsCurlAgentName(const std::string& name) {
  constexpr std::string_view kPrefix = "Curl Agent ";
  return name.size() == kPrefix.size() + 9 && name.starts_with(kPrefix) &&
         name.find_first_not_of("0123456789", kPrefix.size()) == std::string::npos;
}

TEST_P(ProductCurlHostCurlTest, ACopiedLanPublicationIsRedeemedAndCalledThrough) {
  ASSERT_NO_FATAL_FAILURE(StartHost("lan"));
  const CopiedRecipe recipe(CopyText());
  ASSERT_FALSE(recipe.descriptor.empty());
  EXPECT_EQ(recipe.pin, host->Identity().SPKIPin);
  const std::string port = recipe.url.substr(recipe.url.rfind(':') + 1);
  const testkit::PinnedCurl curl{recipe.pin, recipe.ConnectingTo("127.0.0.1:" + port)};

  testkit::CurlReply redeemed = Redeem(curl, recipe);
  ASSERT_EQ(redeemed.status, "HTTP/1.1 201 Created") << redeemed.body;
  EXPECT_TRUE(IsBearerLine(redeemed.body)) << redeemed.body;
  auto prompts = gui.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(IsCurlAgentName(prompts[0].ControllerName)) << prompts[0].ControllerName;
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

INSTANTIATE_TEST_SUITE_P(Runtimes, ProductCurlHostCurlTest,
                         cspsessionhosts::testing_util::kBothRuntimes,
                         cspsessionhosts::testing_util::RuntimeParamName);

}  // namespace
}  // namespace cspcompanionruntime
