// A caller factory for the product curl host's tests (tests only): it builds
// strict fake callers and keeps them with the configurations they were built
// for.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "companion/cspsessionhosts/product_curl_config.h"

namespace testkit {
class FakeProductCurlCaller;
}

namespace cspsessionhosts::testing_util {

// A caller factory that builds strict fake callers and keeps them.
class RecordingCallers {
 public:
  ProductCurlCallerFactory Factory();
  std::shared_ptr<testkit::FakeProductCurlCaller> Last();

  base::Error buildError;
  std::mutex mu;
  std::vector<ProductCurlCallerConfig> configs;
  std::vector<std::shared_ptr<testkit::FakeProductCurlCaller>> callers;
};

}  // namespace cspsessionhosts::testing_util
