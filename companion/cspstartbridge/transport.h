// ControlTransport: the carrier of consent control messages to the phone.
//
// Whoever speaks on this carrier can approve companion starts, so only a
// channel that is authenticated end to end to the phone's owner (the paired
// mobile link) may implement it. No plain socket, pipe or other unauthenticated
// carrier is one; the only other implementation is the scripted phone of the
// tests (testkit/scripted_phone.h).
//
// Contract: one reply for every message sent, the reply being one JSON object
// of at most 65536 bytes; DispatchControl returns when `ctx` ends (with an
// error); an error means the message may not have reached the phone. Calls
// come from one task, one message at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace cspstartbridge {

class ControlTransport {
 public:
  virtual ~ControlTransport() = default;
  // Sends `message` and returns the phone's reply.
  virtual base::Result<std::string> DispatchControl(const base::Context& ctx,
                                                    std::string_view message) = 0;
};

}  // namespace cspstartbridge
