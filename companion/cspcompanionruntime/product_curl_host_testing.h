// Test access to the product curl host (tests only).
#pragma once

#include <chrono>
#include <memory>

#include "companion/cspcompanionruntime/product_curl_host.h"

namespace cspcompanionruntime {

class ProductCurlHostTestPeer {
 public:
  // How long descriptors issued from now on may be redeemed.
  static void SetDescriptorLifetime(ProductCurlHost& host, std::chrono::milliseconds lifetime) {
    host.descriptorLifetime_ = lifetime;
  }
};

}  // namespace cspcompanionruntime
