#include "companion/cspsessionhosts/product_curl_host_curl_fixture_testing.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <utility>

#include "companion/cspsessionhosts/product_curl_endpoint_catalog.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_package_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_endpoint_readiness.h"
#include "testkit/fake_product_host.h"
#include "testkit/pinned_curl.h"

namespace cspsessionhosts {
namespace product_curl_host_curl_test {

using namespace std::chrono_literals;

namespace {

// The text of member `name` (a string) in the copy text; its first match.
std::string StringMember(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return text.substr(start, text.find('"', start) - start);
}

}  // namespace

CopiedRecipe::CopiedRecipe(const std::string& text) {
  pin = StringMember(text, "spki_pin");
  url = StringMember(text, "url");
  connectTo = StringMember(text, "connect_to");
  const std::string key = "\"descriptor\":";
  const std::size_t at = text.rfind(key);
  if (at != std::string::npos && text.ends_with('}'))
    descriptor = text.substr(at + key.size(), text.size() - at - key.size() - 1);
}

std::string CopiedRecipe::ConnectingTo(const std::string& target) const {
  const std::size_t second = connectTo.find(':', connectTo.find(':') + 1);
  return connectTo.substr(0, second + 1) + target;
}

ProductCurlHostCurlTest::ProductCurlHostCurlTest()
    : readiness(std::make_shared<testkit::FakeEndpointReadiness>()) {}

ProductCurlHostCurlTest::~ProductCurlHostCurlTest() = default;

void ProductCurlHostCurlTest::SetUp() {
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

void ProductCurlHostCurlTest::TearDown() {
  gui.EndSession();
  if (host) (void)host->Close();
  host.reset();
  ReleaseRuntime();
}

void ProductCurlHostCurlTest::StartHost(const std::string& mode, const std::string& relay) {
  auto config = ASSERT_VALUE(cspsessionhosts::NewMaintenanceProductCurlConfig(
      builders, Now(), Now() + 1h, mode, gui.Consent(), "127.0.0.1:0", "192.168.1.20", relay, "",
      gui.Cooperative(), callers.Factory()));
  cspsessionhosts::testing_util::FakePackage package;
  package.Runtime = runtime;
  package.Identity = cspsessionhosts::testing_util::CompanionIdentity();
  host = ASSERT_VALUE(cspsessionhosts::StartProductCurlHost(
      &package, builders, base::Context::Background(), std::move(config)));
}

std::string ProductCurlHostCurlTest::CopyText() {
  auto publication = host->Issue(base::Context::Background());
  EXPECT_TRUE(publication) << testkit::ErrorOf(publication);
  if (!publication) return {};
  auto text = publication->CopyText();
  publication->WipeSecret();
  EXPECT_TRUE(text) << testkit::ErrorOf(text);
  return text ? std::string(base::AsString(text->view())) : std::string();
}

std::string ProductCurlHostCurlTest::File(const std::string& name, const std::string& content) {
  std::string path = scratch / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

testkit::CurlReply ProductCurlHostCurlTest::Redeem(const testkit::PinnedCurl& curl,
                                                   const CopiedRecipe& recipe) {
  return curl.Request({"-H", "Content-Type: application/json", "--data-binary",
                       "@" + File("descriptor.json", recipe.descriptor),
                       recipe.url + "/v1/curl/redeem"});
}

testkit::CurlReply ProductCurlHostCurlTest::Call(const testkit::PinnedCurl& curl,
                                                 const CopiedRecipe& recipe,
                                                 const std::string& bearerFile,
                                                 const std::string& payload) {
  return curl.Request({"-H", "@" + bearerFile, "-H", "Content-Type: application/json",
                       "--data-binary", payload, recipe.url + "/v1/calls"});
}

std::int64_t ProductCurlHostCurlTest::InAMinute() {
  return *base::SystemWallClock().Now().Add(1min)->UnixMillis();
}

}  // namespace product_curl_host_curl_test
}  // namespace cspsessionhosts
