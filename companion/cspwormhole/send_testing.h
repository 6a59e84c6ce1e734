// Test seam: replaces the default rendezvous server for the whole test
// program, so that callers passing an empty address reach the test's own
// mailbox server. Only tests include this header.
#pragma once

#include <string>

namespace cspwormhole::testing {

// Empty restores the build setting.
void SetDefaultRendezvousURL(std::string url);

}  // namespace cspwormhole::testing
