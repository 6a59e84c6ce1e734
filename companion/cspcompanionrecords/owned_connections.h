// ownedConnections: the connections and listeners a session host serves, so
// that closing the host closes every one of them and waits for each run.
//
// A connection counts as one run from beginConnection until its
// endConnection; listeners are only closed, never waited for. After close
// nothing can be registered: a connection or listener offered then is closed
// at once and refused.
//
// Thread-safe. Connections and listeners are closed outside the lock, so a
// Close that blocks or calls back never holds up a concurrent begin or end.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/sync.h"
#include "companion/cspcarrier/conn.h"

namespace cspapplicationruntime {
class HostListener;
}  // namespace cspapplicationruntime

namespace cspcompanionrecords {

inline const base::FixedError ErrOwnedConnectionRejected{"runtime-owned connection rejected"};
inline const base::FixedError ErrOwnedConnectionClosed{"runtime-owned connection is closed"};
inline const base::FixedError ErrOwnedListenerRejected{"runtime-owned listener rejected"};
inline const base::FixedError ErrOwnedListenerClosed{"runtime-owned listener is closed"};

class ownedConnections {
 public:
  ownedConnections() = default;
  ownedConnections(const ownedConnections&) = delete;
  ownedConnections& operator=(const ownedConnections&) = delete;

  // Registers `connection` and counts one run. ErrOwnedConnectionRejected
  // for none; once closed, closes it and fails with ErrOwnedConnectionClosed.
  base::Error beginConnection(const std::shared_ptr<cspcarrier::Conn>& connection);
  // Forgets `connection` and releases its run; nothing for a connection that
  // was not begun or has already ended.
  void endConnection(const cspcarrier::Conn* connection);

  // Registers `listener` (not counted). ErrOwnedListenerRejected for none;
  // once closed, closes it and fails with ErrOwnedListenerClosed. The caller
  // keeps the listener alive until its endListener.
  base::Error beginListener(cspapplicationruntime::HostListener* listener);
  void endListener(const cspapplicationruntime::HostListener* listener);

  // Once: closes every listener, then every connection, and waits until every
  // counted run has ended. A second close returns at once without waiting.
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<cspcarrier::Conn>> connections_;
  std::set<cspapplicationruntime::HostListener*> listeners_;
  // The connections whose run is still counted; close empties connections_
  // but not this, so a run that ends after close releases its count once.
  std::set<const cspcarrier::Conn*> counted_;
  base::WaitGroup runs_;
};

}  // namespace cspcompanionrecords
