// ProductCurlRuntime: the small face of the companion runtime that the
// product curl host and its applications use (its supervisor, start adapter,
// endpoint catalog manager and clock), and the function that maps effective
// capabilities to native categories. The applications behind it are in
// product_curl_application.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"

namespace attachsupervisor {
class CompanionSupervisor;
}
namespace linkapi {
class OperationInterceptor;
}

namespace cspsessionhosts {

class EndpointCatalogManager;

// What the product curl host and its applications use of the companion
// runtime. Every accessor may be called from any thread.
class ProductCurlRuntime {
 public:
  virtual ~ProductCurlRuntime() = default;
  // Null when the runtime has none.
  virtual std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor() const = 0;
  virtual std::shared_ptr<linkapi::OperationInterceptor> startLink() const = 0;
  virtual std::shared_ptr<EndpointCatalogManager> endpointAPI() const = 0;
  // The owner clock's time, or the system time; zero when there is none.
  virtual base::WallTime currentTime() const = 0;
};

using NativeCategoriesFunc =
    std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>&)>;

}  // namespace cspsessionhosts
