// The rendezvous server a test program puts in place of the build setting.
#pragma once

#include <string>

namespace cspwormhole::rendezvous_internal {

// "" keeps the build setting. The package's own definition always answers "";
// the testing library's replaces it in the programs that link it.
std::string overrideURL();

}  // namespace cspwormhole::rendezvous_internal
