// Test support for the application host (tests only): serving a committed
// login directly, without running the login on the connection.
#pragma once

#include <memory>

#include "companion/cspapplicationruntime/host.h"

namespace cspapplicationruntime {

class hostTestPeer {
 public:
  static base::Error ServeCommitted(
      Host& host, const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
      std::shared_ptr<csploginflow::ConnectedHandoff> handoff,
      std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease,
      ReadinessObserver observer = nullptr) {
    return host.serveCommitted(ctx, std::move(connection), std::move(handoff), std::move(lease),
                               std::move(observer));
  }
  static std::shared_ptr<cspapplication::ResourceLedger> Ledger(Host& host) {
    return host.appLedger_;
  }
};

}  // namespace cspapplicationruntime
