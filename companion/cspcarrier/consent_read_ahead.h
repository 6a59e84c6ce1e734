// PendingConsentReadAhead: what a stream connection may offer a Join host
// that is about to wait for the local person: reading the controller's next
// frame meanwhile, so that a peer that gives up is noticed during the wait.
// Connections that wrap another one forward it when the one beneath offers
// it; callers find it with a dynamic_cast and do without it otherwise.
#pragma once

#include "base/error.h"

namespace cspcarrier {

class PendingConsentReadAhead {
 public:
  struct ReadAheadStart {
    bool running = false;  // a read-ahead runs or has run
    base::Error err;
  };

  virtual ~PendingConsentReadAhead() = default;

  // Starts the read-ahead (at most one per connection); the connection's
  // own header states its errors.
  virtual ReadAheadStart BeginPendingConsentReadAhead() = 0;
};

}  // namespace cspcarrier
