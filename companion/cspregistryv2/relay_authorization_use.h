// The single-use marker shared by a prepared relay ticket and every
// authorization executed from it: the first attempt that claims it spends
// them all.
#pragma once

#include <mutex>

namespace cspregistryv2 {

struct relayAuthorizationUse {
  std::mutex mu;         // held across a whole attempt
  bool claimed = false;  // guarded by mu; set once, never cleared
};

}  // namespace cspregistryv2
