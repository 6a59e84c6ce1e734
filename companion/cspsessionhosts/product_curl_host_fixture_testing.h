// The fixture and socket helpers the product curl host tests share (tests
// only).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_host_testing.h"
#include "testkit/fake_product_host.h"

namespace cspsessionhosts {
namespace product_curl_host_test {

// Whether a TCP socket listens on `port` (IPv4 or IPv6).
bool Listening(std::uint16_t port);

// The ports this process listens on.
std::set<std::uint16_t> ListeningPorts();

std::uint16_t PortOf(const ProductCurlRouteCandidate& c);

// curl to `url` with the host's pin, its TLS name and port mapped to
// `connectHost`:`connectPort`; the output without the reader's line end.
std::string CurlThrough(const ProductCurlHost& host, const ProductCurlRouteCandidate& c,
                        std::uint16_t connectPort, const std::string& connectHost = "127.0.0.1");

class ProductCurlHostTest : public testing_util::ProductCurlHostFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  ProductCurlConfig Config(std::string mode = "lan", std::string relay = "",
                           std::string lanHost = "192.168.1.20");
  productCurlTarget Target(const ProductCurlConfig& config) const;
  base::Result<std::shared_ptr<ProductCurlHost>> Start(
      const ProductCurlConfig& config, const base::Context& ctx = base::Context::Background());
  std::shared_ptr<ProductCurlHost> MustStart(const ProductCurlConfig& config);
  // Brings the runtime to call for the second-controller warning: the fake
  // is told so; over the real runtime a first controller is issued through
  // `host`, which none attached before needs no warning for.
  void AttachFirstController(ProductCurlHost& host);

  testkit::FakeProductCurlFronts fronts;
  std::vector<std::shared_ptr<ProductCurlHost>> hosts;
};

}  // namespace product_curl_host_test
}  // namespace cspsessionhosts
