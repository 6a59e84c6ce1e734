// TCP connections and listeners on the system's sockets.
//
// Every connection made or accepted here has TCP_NODELAY set: the protocols
// above write small framed messages and wait for answers, and Nagle's delay
// would sit between every request and its reply.
#pragma once

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/internal/platform/fd.h"

namespace cspcarrier {

struct TCPDialOptions {
  // TCP keep-alive probe period (idle time and interval); none leaves the
  // system default (off).
  std::optional<base::Duration> keepAlive;
};

// Connects to `address`. Gives up when ctx ends (with ctx.Err(), wrapped).
// Errors: the platform's failure of socket/connect, wrapped as "dial tcp".
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const NetAddress& address,
                                            const TCPDialOptions& options = {});

// Takes over a connected stream socket of any family (a socketpair end, for
// example) as a Conn; the socket is made non-blocking. The addresses of a
// non-IP socket are the invalid address.
base::Result<std::unique_ptr<Conn>> ConnFromSocket(platform::Fd socket);

// While `hold` is true, a TCP connection made or accepted here keeps its
// partial segments back (TCP_CORK), so that a message written in several
// calls leaves in as few segments as its size allows; releasing sends what
// is held at once. The bytes and their order are unchanged, and every write
// still returns once its bytes are queued. Does nothing to any other kind of
// connection or to a closed one.
void HoldWrites(Conn& conn, bool hold);

// A listening TCP socket. Accept may run on one thread while Close is called
// on another: Accept then returns ErrConnClosed.
class TCPListener {
 public:
  // Listens on `address` (port 0 picks a free port; see Addr()).
  static base::Result<std::unique_ptr<TCPListener>> Listen(const NetAddress& address);

  virtual ~TCPListener() = default;
  // Waits for the next connection, or until ctx ends or the listener closes.
  virtual base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) = 0;
  virtual NetAddress Addr() const = 0;
  // Stops listening; idempotent.
  virtual void Close() = 0;
};

// The loopback address of a family: 127.0.0.1 or ::1, port 0.
NetAddress LoopbackAddress(bool ipv6 = false);

}  // namespace cspcarrier
