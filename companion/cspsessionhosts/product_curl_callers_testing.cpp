// A caller factory for the product curl host's tests (tests only).
#include "companion/cspsessionhosts/product_curl_callers_testing.h"

#include "companion/cspsessionhosts/product_curl_testing.h"
#include "testkit/fake_product_runtime.h"

namespace cspsessionhosts::testing_util {

ProductCurlCallerFactory RecordingCallers::Factory() {
  return [this](const ProductCurlCallerConfig& config) {
    std::lock_guard lock(mu);
    configs.push_back(config);
    auto caller = std::make_shared<testkit::FakeProductCurlCaller>(config.SessionID);
    caller->Native.Expiry = System(config.ExpiresAt);
    callers.push_back(caller);
    return ProductCurlCallerBuild{caller, buildError};
  };
}

std::shared_ptr<testkit::FakeProductCurlCaller> RecordingCallers::Last() {
  std::lock_guard lock(mu);
  return callers.empty() ? nullptr : callers.back();
}

}  // namespace cspsessionhosts::testing_util
