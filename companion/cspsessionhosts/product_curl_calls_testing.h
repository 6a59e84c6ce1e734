// What an agent's calls to a product curl host carry (tests only): the
// maintenance capability list and the call payload it would POST.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cspsessionhosts::testing_util {

// The maintenance grant's capabilities, in their order.
std::vector<std::string> MaintenanceList();

// The call payload the agent would POST.
std::string CallPayload(std::string_view requestID, std::string_view operation,
                        std::string_view arguments = "{}", std::string_view key = "",
                        std::int64_t deadlineMS = 0);

}  // namespace cspsessionhosts::testing_util
