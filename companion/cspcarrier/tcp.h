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
