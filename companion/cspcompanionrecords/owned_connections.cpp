#include "companion/cspcompanionrecords/owned_connections.h"

#include <vector>

#include "companion/cspapplicationruntime/host.h"

namespace cspcompanionrecords {

base::Error ownedConnections::beginConnection(const std::shared_ptr<cspcarrier::Conn>& connection) {
  if (!connection) return ErrOwnedConnectionRejected;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      if (!counted_.insert(connection.get()).second) return ErrOwnedConnectionRejected;
      connections_.insert(connection);
      (void)runs_.Add(1);
      return base::Error();
    }
  }
  (void)connection->Close();
  return ErrOwnedConnectionClosed;
}

void ownedConnections::endConnection(const cspcarrier::Conn* connection) {
  std::shared_ptr<cspcarrier::Conn> released;  // dropped outside the lock
  {
    std::lock_guard lock(mu_);
    if (counted_.erase(connection) == 0) return;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == connection) {
        released = *it;
        connections_.erase(it);
        break;
      }
    }
  }
  (void)runs_.Done();
}

base::Error ownedConnections::beginListener(cspapplicationruntime::HostListener* listener) {
  if (listener == nullptr) return ErrOwnedListenerRejected;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      listeners_.insert(listener);
      return base::Error();
    }
  }
  listener->Close();
  return ErrOwnedListenerClosed;
}

void ownedConnections::endListener(const cspapplicationruntime::HostListener* listener) {
  std::lock_guard lock(mu_);
  listeners_.erase(const_cast<cspapplicationruntime::HostListener*>(listener));
}

void ownedConnections::close() {
  std::set<std::shared_ptr<cspcarrier::Conn>> connections;
  std::set<cspapplicationruntime::HostListener*> listeners;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    connections.swap(connections_);
    listeners.swap(listeners_);
  }
  for (auto* listener : listeners) listener->Close();
  for (const auto& connection : connections) (void)connection->Close();
  (void)runs_.Wait(base::Context::Background());
}

}  // namespace cspcompanionrecords
