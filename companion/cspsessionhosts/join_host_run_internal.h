// What the Join host's two runs (join_host_run.cpp and
// join_host_reconciliation.cpp) share: the context of one run, the count of
// its connection, and the digest and clock they hand the join runtime.
#pragma once

#include <functional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/carrier_done.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspjoinflow/time.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspsessionhosts {

// The join context of one run and the links that end it with the host and
// the carrier; undone and cancelled when the run returns.
struct runContext {
  base::CancelableContext join;
  base::ContextLink host;
  base::ContextLink carrier;

  ~runContext() {
    host.Undo();
    carrier.Undo();
    join.cancel();
  }
};

inline void linkCarrier(runContext& rc, const cspcarrier::Conn& connection) {
  const auto* done = dynamic_cast<const CarrierDone*>(&connection);
  if (done == nullptr) return;
  if (auto signal = done->carrierDone()) rc.carrier = rc.join.cancel.Link(*signal);
}

// Ends the connection's count in the owner set when the run returns.
struct connectionRun {
  cspcompanionrecords::ownedConnections& owner;
  const cspcarrier::Conn* connection;
  ~connectionRun() { owner.endConnection(connection); }
};

inline base::Bytes digestBytes(const cspsupervisor::Hash32& digest) {
  return base::Bytes(digest.begin(), digest.end());
}

inline std::function<cspjoinflow::Time()> joinClock(const std::function<base::WallTime()>& now) {
  if (!now) return {};
  return [now] { return cspjoinflow::Time::FromWallTime(now()); };
}

}  // namespace cspsessionhosts
