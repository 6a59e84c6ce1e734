// The lease's shared state and the file steps acquiring and releasing share.
// Internal to the program's library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/connection_tasks.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/internal/platform/fd.h"

namespace instancelease {

// How long a newly accepted connection is kept for its request line before a
// newcomer may take its place. A flood of silent connections is admitted at
// kLeaseConnections per window, so a correct request waits about a window
// for every kLeaseConnections silent ones ahead of it.
inline constexpr std::chrono::milliseconds kLeaseFirstRead{100};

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

  // The connections whose request line is being read, one task each; at the
  // cap a newcomer takes the place of the one that has waited longest, so
  // silent clients cannot keep a correct request out. A client writes its
  // line only once connected: a connection is not closed for a newcomer in
  // its first-read window, so a flood of them cannot close a request before
  // it arrived.
  base::ConnectionTasks readers{kLeaseConnections, kLeaseFirstRead};
  // The turn to answer: one request at a time, in no particular order.
  std::mutex turnMu;
  std::condition_variable turnCv;
  bool answering = false;  // guarded by turnMu

  // The server task: accepts until the lease closes and hands each
  // connection to a reader.
  void Serve(const std::shared_ptr<State>& self);
  // A reader: reads the request within 2 s and, on its turn, answers it.
  void Answer(cspcarrier::Conn& conn, base::ConnectionTasks::Place& place);
  // False once the lease is closing.
  bool TakeTurn();
  void GiveTurn();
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

}  // namespace instancelease
