// The documents compiled into the program, byte for byte (CMake writes their
// definitions from the checked-in JSON files).
#pragma once

#include <string_view>

namespace agentapi::embedded {

extern const std::string_view kRegistryDocument;
extern const std::string_view kContractDocument;

}  // namespace agentapi::embedded
