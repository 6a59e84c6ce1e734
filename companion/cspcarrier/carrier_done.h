// CarrierDone: what a connection may offer the session host that serves it:
// a context that ends when the carrier under the connection has ended (the
// controller closed its end, the stream failed, a relay went away). A Join
// or Login on such a connection ends with its carrier, and so does the
// prompt that asks about it. Connections that wrap another one forward it
// when the one beneath offers it; callers find it with a dynamic_cast and do
// without it otherwise.
#pragma once

#include <optional>

#include "base/context.h"

namespace cspcarrier {

class CarrierDone {
 public:
  virtual ~CarrierDone() = default;
  // None when the carrier offers no such signal.
  virtual std::optional<base::Context> carrierDone() const = 0;
};

}  // namespace cspcarrier
