// The runs of a classified connection on the TCP protocol host: a join or
// prepared reconciliation, a Login and the LAN password bootstrap.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/sync.h"
#include "companion/cspbootstrap/direct.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/tcp_protocol_host.h"
#include "companion/cspcompanionruntime/tcp_protocol_host_internal.h"
#include "companion/csploginruntime/runtime.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/prefixed_connection.h"
#include "companion/cspsessionhosts/protocol_classification.h"
#include "companion/cspsessionhosts/watched_stream.h"
#include "companion/rawendpoint/hangup_watch.h"

namespace cspcompanionruntime {

base::Result<cspsessionhosts::JoinEnrollmentConfig> tcpProtocolHost::loadJoinEnrollmentConfig() {
  if (!config_.JoinEnrollment || ctx_.ctx.Done())
    return base::Fail(ErrJoinEnrollmentPolicyCancelled);
  base::OneSlot<cspsessionhosts::JoinEnrollmentConfig> slot;
  // A task of its own so that a factory that blocks cannot hold the
  // connection past the host's close; its late result is dropped.
  std::thread([slot, factory = config_.JoinEnrollment, ctx = ctx_.ctx] {
    slot.Offer(factory(ctx));
  }).detach();
  auto config = slot.Take(ctx_.ctx);
  if (!config) return base::Fail(ErrJoinEnrollmentPolicyCancelled);
  return std::move(*config);
}

void tcpProtocolHost::runJoin(const std::shared_ptr<cspcarrier::Conn>& classified,
                              const std::string& protocol, std::string_view reportAs,
                              const std::optional<base::Context>& bootstrap) {
  // A plain stream tells nothing of a controller that leaves while the
  // person is asked: watched, its end ends the join and closes the prompt.
  auto connection = std::make_shared<cspsessionhosts::watchedStream>(classified);
  struct closeAtEnd {
    cspsessionhosts::watchedStream& stream;
    ~closeAtEnd() { (void)stream.Close(); }
  } closeStream{*connection};
  auto config = loadJoinEnrollmentConfig();
  if (!config) {
    report(reportAs, kCodeJoinPolicy);
    return;
  }
  if (config->Timeout == std::chrono::nanoseconds::zero()) config->Timeout = config_.Timeout;
  base::CancelableContext join = base::WithCancel(bootstrap ? *bootstrap : ctx_.ctx);
  base::ContextLink link;
  if (bootstrap) {
    config->Context = base::WithValue(join.ctx, directBootstrapContextKey, true);
  } else {
    if (config->Context) link = join.cancel.Link(*config->Context);
    config->Context = join.ctx;
  }
  if (protocol == cspsessionhosts::kProtocolJoinReconcile) {
    const base::Error err = config_.Join->RunPreparedReconciliation(connection, std::move(*config));
    if (err && !ctx_.ctx.Done()) {
      if (bootstrap) {
        report(reportAs, kCodeJoinFailed, err);
      } else {
        report(reportAs, kCodeReconciliationFailed);
      }
    }
  } else {
    auto result = config_.Join->Run(connection, std::move(*config));
    if (!result && !ctx_.ctx.Done()) report(reportAs, kCodeJoinFailed, result.error());
  }
  link.Undo();
  join.cancel();
}

void tcpProtocolHost::runLogin(const std::shared_ptr<cspcarrier::Conn>& classified,
                               std::uint64_t slot) {
  // Watched like a join's stream: a controller that leaves while the
  // person is asked ends its Login and closes the prompt.
  auto connection = std::make_shared<cspsessionhosts::watchedStream>(classified);
  struct closeAtEnd {
    cspsessionhosts::watchedStream& stream;
    ~closeAtEnd() { (void)stream.Close(); }
  } closeStream{*connection};
  std::atomic<bool> authenticated{false};
  auto observer = [&]() -> base::Error {
    slots_.authenticated(slot);
    if (!config_.OnAuthenticated || authenticated.load()) return base::Error();
    if (auto refused = config_.OnAuthenticated()) return refused;
    authenticated.store(true);
    return base::Error();
  };
  base::Error err = config_.Login->runObserved(ctx_.ctx, connection, config_.LoginConsent, {},
                                               config_.Timeout, now(), observer);
  if (authenticated.load() && config_.OnDisconnected) config_.OnDisconnected();
  if (!err || base::Is(err, csploginruntime::ErrStatus2NormalRetryRequired) || ctx_.ctx.Done())
    return;
  report(cspsessionhosts::kProtocolLogin,
         authenticated.load() ? kCodeApplicationEnded : kCodeLoginFailed, err);
}

void tcpProtocolHost::runBootstrap(const std::shared_ptr<cspcarrier::Conn>& connection,
                                   std::uint64_t slot) {
  if (!config_.DirectBootstrap) {
    report(cspsessionhosts::kProtocolLANBootstrap, kCodeLANDisabled);
    return;
  }
  base::CancelableContext bootstrap = base::WithCancel(ctx_.ctx);
  struct cancelAtEnd {
    base::CancelFunc cancel;
    ~cancelAtEnd() { cancel(); }
  } end{bootstrap.cancel};
  base::Result<std::unique_ptr<cspcarrier::Conn>> inner =
      base::Fail(cspsessionhosts::ErrProtocolConnectionUnavailable);
  {
    rawendpoint::HangUpWatch gone(*connection, bootstrap.cancel);
    // The bootstrap owns its stream while the owned set keeps the same
    // connection to close it on shutdown: it gets a pass-through.
    inner = config_.DirectBootstrap(
        base::WithValue(bootstrap.ctx, cspbootstrap::kFirstMessage,
                        cspbootstrap::FirstMessage{classification_,
                                                   [this, slot] { slots_.firstMessage(slot); }}),
        std::make_unique<cspsessionhosts::prefixedConnection>(connection, base::Bytes{}));
  }
  if (!inner && base::Is(inner.error(), cspbootstrap::ErrDirectRegistrySetupCompleted)) return;
  if (!inner || !*inner) {
    report(cspsessionhosts::kProtocolLANBootstrap, kCodePasswordRejected);
    return;
  }
  slots_.authenticated(slot);
  std::shared_ptr<cspcarrier::Conn> channel = std::move(*inner);
  auto classified = classifyWithDeadline(channel, cspsessionhosts::kProtocolLANBootstrap,
                                         base::SystemContinuousClock().Now() + classification_);
  if (!classified) return;
  if (classified->Protocol != cspsessionhosts::kProtocolJoin &&
      classified->Protocol != cspsessionhosts::kProtocolJoinReconcile) {
    report(cspsessionhosts::kProtocolLANBootstrap, kCodeProtocol);
    return;
  }
  runJoin(classified->Connection, classified->Protocol, cspsessionhosts::kProtocolLANBootstrap,
          bootstrap.ctx);
  (void)channel->Close();
}

std::function<base::WallTime()> tcpProtocolHost::now() const {
  if (config_.Now) return config_.Now;
  return [runtime = runtime_] { return runtime->currentTime(); };
}

}  // namespace cspcompanionruntime
