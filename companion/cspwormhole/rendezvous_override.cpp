#include "companion/cspwormhole/rendezvous_override.h"

namespace cspwormhole::rendezvous_internal {

[[gnu::weak]] std::string overrideURL() { return {}; }

}  // namespace cspwormhole::rendezvous_internal
