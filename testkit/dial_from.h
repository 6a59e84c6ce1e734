// A TCP connection from a chosen local address, for tests that play peers on
// several hosts: every 127.0.0.0/8 address is the loopback's, so a client
// bound to 127.0.0.2 reaches a listener on 127.0.0.1 as another host would.
//
//   auto peer = testkit::DialFrom("127.0.0.2", listener->Addr());
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "companion/cspcarrier/conn.h"

namespace testkit {

// Binds to `source` (an IPv4 literal, any port) and connects to `to`.
base::Result<std::unique_ptr<cspcarrier::Conn>> DialFrom(std::string_view source,
                                                         const cspcarrier::NetAddress& to);

}  // namespace testkit
