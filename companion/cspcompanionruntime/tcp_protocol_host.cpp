// NewProtocolHost: checks the configuration and starts the TCP protocol host
// (tcp_protocol_host_internal.h) as an owner of its runtime.
#include "companion/cspcompanionruntime/tcp_protocol_host.h"

#include <memory>
#include <utility>

#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/tcp_protocol_host_internal.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/protocol_host.h"

namespace cspcompanionruntime {

bool directBootstrapAuthenticated(const base::Context& ctx) {
  const bool* mark = ctx.Value(directBootstrapContextKey);
  return mark != nullptr && *mark;
}

base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
    cspsessionhosts::ProtocolHostConfig config) {
  const bool complete = runtime && runtime->supervisor() && config.Listener && config.Join &&
                        config.Login && config.JoinEnrollment && config.LoginConsent;
  if (!complete || &config.Join->runtime() != runtime.get() ||
      &config.Login->runtime() != runtime.get()) {
    if (config.Listener) config.Listener->Close();
    return base::Fail(cspsessionhosts::ErrProtocolHostConfig);
  }
  const int runLimit = config.MaximumActiveRuns == 0 ? cspsessionhosts::kProtocolHostRunLimit
                                                     : config.MaximumActiveRuns;
  if (runLimit < 1 || runLimit > cspsessionhosts::kProtocolHostRunLimit) {
    config.Listener->Close();
    return base::Fail(cspsessionhosts::ErrProtocolHostRunLimit);
  }
  auto classification = config.ClassificationTimeout;
  if (classification == std::chrono::nanoseconds::zero())
    classification = cspsessionhosts::kProtocolClassificationTimeout;
  if (classification < std::chrono::nanoseconds::zero() ||
      classification > cspsessionhosts::kProtocolClassificationTimeoutLimit) {
    config.Listener->Close();
    return base::Fail(cspsessionhosts::ErrProtocolClassificationTimeout);
  }
  auto host =
      std::make_shared<tcpProtocolHost>(runtime, std::move(config), runLimit, classification);
  if (auto err = host->start()) return base::Fail(err);
  // Accepting starts first so that a runtime that refuses the owner (it has
  // closed, and closes the owner at once) finds a host whose close can wait
  // for its accept loop.
  host->startAccepting();
  if (auto err = runtime->registerOwned(host)) {
    host->closeRuntime();
    return base::Fail(err);
  }
  return std::shared_ptr<cspsessionhosts::ProtocolHost>(std::move(host));
}

}  // namespace cspcompanionruntime
