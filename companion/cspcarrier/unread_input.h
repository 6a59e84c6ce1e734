// Whether a connection has input waiting that no one has read yet, asked
// without reading or waiting: a server at its connection cap spares a
// connection whose request is already on its way (base::ConnectionTasks).
#pragma once

#include <functional>

#include "companion/cspcarrier/conn.h"

namespace cspcarrier {

// A probe over a duplicate of `conn`'s socket (kept by the probe): true while
// bytes or the peer's end wait to be read. Always false for a connection
// without a socket of its own.
std::function<bool()> UnreadInputProbe(const Conn& conn);

}  // namespace cspcarrier
