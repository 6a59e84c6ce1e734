// The fixture of the tests that reach a product curl host through its real
// curl front with the real curl, the way an agent follows a copied
// publication (tests only): what the agent takes from the copy text, and
// the host started with the real front over either runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "companion/cspsessionhosts/product_curl_host_testing.h"

namespace testkit {
struct CurlReply;
class FakeEndpointReadiness;
struct PinnedCurl;
}  // namespace testkit

namespace cspsessionhosts {
namespace product_curl_host_curl_test {

// What an agent takes from a copied publication: the pin, the first
// candidate's URL and connect-to mapping, and the descriptor (the last
// member of the text).
struct CopiedRecipe {
  explicit CopiedRecipe(const std::string& text);
  // The mapping with its target ("host:port" after the TLS name and port)
  // replaced by `target`.
  std::string ConnectingTo(const std::string& target) const;
  std::string pin, url, connectTo, descriptor;
};

class ProductCurlHostCurlTest : public testing_util::ProductCurlHostFixture {
 protected:
  ProductCurlHostCurlTest();
  ~ProductCurlHostCurlTest() override;

  void SetUp() override;
  void TearDown() override;

  // Starts the host with the real front, as the developer page does.
  void StartHost(const std::string& mode, const std::string& relay = "");

  // A fresh publication's copy text.
  std::string CopyText();

  std::string File(const std::string& name, const std::string& content);

  // Redeems the recipe's descriptor; the reply.
  testkit::CurlReply Redeem(const testkit::PinnedCurl& curl, const CopiedRecipe& recipe);

  // POST /v1/calls with the bearer file's line.
  testkit::CurlReply Call(const testkit::PinnedCurl& curl, const CopiedRecipe& recipe,
                          const std::string& bearerFile, const std::string& payload);

  static std::int64_t InAMinute();

  std::shared_ptr<testkit::FakeEndpointReadiness> readiness;
  std::shared_ptr<ProductCurlHost> host;
};

}  // namespace product_curl_host_curl_test
}  // namespace cspsessionhosts
