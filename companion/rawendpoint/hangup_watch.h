// Ends a context when the peer of a connection hangs up.
//
// While a handler waits (a local person's answer may take minutes) nothing
// reads its connection, so a client that gives up and closes it would go
// unseen until the reply fails, and whatever the handler waits for would go
// on for nobody. A HangUpWatch polls a duplicate of the connection's socket
// on a thread of its own for the peer's end of stream (POLLRDHUP), a
// hang-up or an error, without reading: bytes still to come (a body, the
// next request) stay where they are. When it sees one it cancels the
// context with ErrPeerHungUp and stops. A client that half-closes after its
// request counts as gone.
//
// A connection without a socket of its own (DuplicateSocket gives none) is
// not watched, nor one whose thread cannot be started (the duplicate is
// closed at once). The watch never touches the connection after construction,
// so the connection may close at any time; its closing by this side shows
// as a hang-up too.
//
//   auto request = base::WithCancel(serving);
//   HangUpWatch watch(conn, request.cancel);
//   handler(request.ctx, ...);
//   watch.Stop();
#pragma once

#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/internal/platform/fd.h"

namespace rawendpoint {

// The cause a watched context ends with.
inline const base::FixedError ErrPeerHungUp{"http client hung up"};

class HangUpWatch {
 public:
  HangUpWatch(const cspcarrier::Conn& conn, base::CancelFunc cancel);
  ~HangUpWatch();  // Stop
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // Ends the watch and waits for its thread; the context is cancelled
  // afterwards only by whoever else holds its cancel function.
  void Stop();
  // False when the connection could not be watched.
  bool Watching() const { return thread_.joinable(); }

 private:
  platform::Fd socket_;
  platform::Fd wake_;  // an eventfd that Stop signals
  std::thread thread_;
};

}  // namespace rawendpoint
