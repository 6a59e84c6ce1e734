// Test peer of Bridge (tests and benchmarks only): a bridge over parts the
// test chooses (random source, continuous clock, lifetimes).
#pragma once

#include <memory>

#include "companion/cspstartbridge/bridge.h"

namespace cspstartbridge {

class BridgeTestPeer {
 public:
  // ErrDependencies when any part is missing.
  static base::Result<std::unique_ptr<Bridge>> New(detail::Dependencies deps) {
    return Bridge::create(std::move(deps));
  }
};

}  // namespace cspstartbridge
