// The lease's shared state and the file steps acquiring and releasing share.
// Internal to the program's library.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/sync.h"
#include "companion/cmd/qs-companion/instance_lease.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/internal/platform/fd.h"

namespace qscompanion {

struct canonicalInstanceLease::State {
  platform::Fd file;  // holds the byte lock
  std::unique_ptr<cspcarrier::TCPListener> listener;
  std::string token;
  std::string endpoint;
  ReopenHook reopen;
  base::Signal done;

  std::shared_mutex hookMu;
  ParkedYieldHook parked;  // guarded by hookMu

  std::once_flag closeOnce;
  std::mutex serverMu;
  std::thread server;  // guarded by serverMu

  // The server task: one connection at a time until the lease closes.
  void Serve();
  // The release, once; waits for the server task unless called on it.
  void Close();
};
using LeaseState = canonicalInstanceLease::State;

struct LeaseBuilder {
  // Starts the server task of a lease whose state is complete.
  static std::unique_ptr<canonicalInstanceLease> Start(std::shared_ptr<LeaseState> state);
};

// Truncates the file to 0 bytes and flushes it.
base::Error invalidateCanonicalInstanceRecord(int fd);

}  // namespace qscompanion
