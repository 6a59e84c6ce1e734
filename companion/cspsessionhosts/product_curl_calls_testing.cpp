#include "companion/cspsessionhosts/product_curl_calls_testing.h"

#include <iterator>

#include "companion/cspsessionhosts/maintenance_capabilities.h"

namespace cspsessionhosts::testing_util {

std::vector<std::string> MaintenanceList() {
  return {std::begin(kMaintenanceCapabilities), std::end(kMaintenanceCapabilities)};
}

std::string CallPayload(std::string_view requestID, std::string_view operation,
                        std::string_view arguments, std::string_view key,
                        std::int64_t deadlineMS) {
  std::string p = "{\"request_id\":\"" + std::string(requestID) + "\",\"operation\":\"" +
                  std::string(operation) + "\",\"arguments\":" + std::string(arguments);
  if (deadlineMS != 0)
    p += ",\"deadline\":{\"kind\":\"execute_by\",\"unix_ms\":" + std::to_string(deadlineMS) + "}";
  if (!key.empty()) p += ",\"idempotency_key\":\"" + std::string(key) + "\"";
  return p + "}";
}

}  // namespace cspsessionhosts::testing_util
