// Test support for the application host (tests only): serving a committed
// login directly, without running the login on the connection.
#pragma once

#include <memory>

#include "companion/cspapplicationruntime/host.h"

namespace cspapplicationruntime {

class hostTestPeer {
 public:
  static base::Error ServeCommitted(Host& host, const base::Context& ctx,
                                    std::shared_ptr<cspcarrier::Conn> connection,
                                    std::shared_ptr<csploginflow::ConnectedHandoff> handoff,
                                    std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease,
                                    ReadinessObserver observer = nullptr) {
    return host.serveCommitted(ctx, std::move(connection), std::move(handoff), std::move(lease),
                               std::move(observer));
  }
  // The supervisor's channel close still runs; a non-empty result of `fail`
  // is returned in place of its result.
  static void FailCloseChannel(Host& host, std::function<base::Error(bool normal)> fail) {
    host.closeChannel_ = [&host, fail](base::WallTime at, bool normal,
                                       const attachsupervisor::CommittedApplicationBinding& b) {
      base::Error closed = normal ? host.supervisor_->EndChannelSession(b.AttachmentID, b.ChannelID, at)
                                  : host.supervisor_->CloseChannel(b.AttachmentID, b.ChannelID, at);
      if (base::Error err = fail(normal)) return err;
      return closed;
    };
  }
  static std::shared_ptr<cspapplication::ResourceLedger> Ledger(Host& host) { return host.appLedger_; }
};

}  // namespace cspapplicationruntime
