#include "companion/cspcompanionruntime/tcp_protocol_host.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "base/thread_join.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspbootstrap/direct.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspcompanionrecords/run_slots.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/csploginruntime/runtime.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/prefixed_connection.h"
#include "companion/cspsessionhosts/protocol_classification.h"
#include "companion/cspsessionhosts/protocol_host.h"
#include "companion/cspsessionhosts/watched_stream.h"
#include "companion/rawendpoint/hangup_watch.h"

namespace cspcompanionruntime {
namespace {

constexpr std::string_view kCodeCapacity = "PRELOGIN_CAPACITY_REACHED";
constexpr std::string_view kCodeListener = "LISTENER_UNAVAILABLE";
constexpr std::string_view kCodeProtocol = "PROTOCOL_REJECTED";
constexpr std::string_view kCodePasswordRequired = "PASSWORD_REQUIRED";
constexpr std::string_view kCodeLANDisabled = "LAN_DISABLED";
constexpr std::string_view kCodePasswordRejected = "PASSWORD_REJECTED";
constexpr std::string_view kCodeJoinPolicy = "JOIN_POLICY_UNAVAILABLE";
constexpr std::string_view kCodeJoinFailed = "JOIN_FAILED";
constexpr std::string_view kCodeReconciliationFailed = "RECONCILIATION_FAILED";
constexpr std::string_view kCodeLoginFailed = "LOGIN_FAILED";
constexpr std::string_view kCodeApplicationEnded = "APPLICATION_ENDED";

class tcpProtocolHost final : public cspsessionhosts::ProtocolHost,
                              public std::enable_shared_from_this<tcpProtocolHost> {
 public:
  tcpProtocolHost(std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
                  cspsessionhosts::ProtocolHostConfig config, int runLimit,
                  std::chrono::nanoseconds classification)
      : runtime_(std::move(runtime)),
        listener_(cspapplicationruntime::TCPHostListener(std::move(config.Listener))),
        config_(std::move(config)),
        classification_(classification),
        slots_(runLimit),
        ctx_(base::WithCancel(base::Context::Background())),
        errors_(static_cast<std::size_t>(runLimit)) {}

  // The accept loop may hold the last reference itself.
  ~tcpProtocolHost() override { base::JoinOrDetach(acceptor_); }

  cspcompanionrecords::ProtocolHostErrors& Errors() override { return errors_; }
  const base::Signal& Done() const override { return done_; }
  base::Context DoneContext() const override { return doneCtx_.ctx; }

  base::Error start() {
    if (auto err = connections_.beginListener(listener_.get())) {
      ctx_.cancel();
      return err;
    }
    return base::Error();
  }

  // Joined by closeRuntime, so nothing of the loop runs past the close.
  void startAccepting() {
    acceptor_ = std::thread([self = shared_from_this()] { self->acceptLoop(); });
  }

  void retireListener() override {
    retiring_.store(true);
    listener_->Close();
  }

  void closeRuntime() override {
    std::call_once(closeOnce_, [&] {
      ctx_.cancel();
      connections_.close();
      (void)done_.Wait(base::Context::Background());
      (void)workers_->Wait(base::Context::Background());
      base::JoinUnlessOwn(acceptor_);
    });
  }

 private:
  void report(std::string_view protocol, std::string_view code, base::Error cause = {}) {
    (void)errors_.Offer(cspcompanionrecords::ProtocolHostError{
        std::string(protocol), std::string(code), std::move(cause)});
  }

  void acceptLoop() {
    for (;;) {
      auto accepted = listener_->Accept(ctx_.ctx);
      if (!accepted) break;
      std::shared_ptr<cspcarrier::Conn> connection = std::move(*accepted);
      if (connections_.beginConnection(connection)) break;  // closed: it closed the connection
      auto admitted = slots_.admit(connection);
      if (!admitted.id) {
        (void)connection->Close();
        connections_.endConnection(connection.get());
        report("", kCodeCapacity);
        continue;
      }
      // Its own task ends on the failed read and lets go of the rest.
      if (admitted.evicted) (void)admitted.evicted->Close();
      (void)workers_->Add(1);
      // The thread lets go of the host and the connection before it counts
      // itself out, so a close that waited for the count leaves no hold here.
      std::thread([self = shared_from_this(), connection, slot = admitted.id,
                   count = workers_]() mutable {
        self->serve(connection, slot);
        connection.reset();
        self.reset();
        (void)count->Done();
      }).detach();
    }
    if (!ctx_.ctx.Done() && !retiring_.load()) report("", kCodeListener);
    // Once unregistered, the close of the connections no longer reaches the
    // listener: an accept loop ended by the host's context closes it itself.
    listener_->Close();
    connections_.endListener(listener_.get());
    (void)workers_->Wait(base::Context::Background());
    errors_.Close();
    done_.Notify();
    doneCtx_.cancel();
  }

  // One connection, on its own thread, holding run slot `slot`.
  void serve(const std::shared_ptr<cspcarrier::Conn>& connection, std::uint64_t slot) {
    struct finish {
      tcpProtocolHost& host;
      const std::shared_ptr<cspcarrier::Conn>& connection;
      std::uint64_t slot;
      ~finish() {
        (void)connection->Close();
        host.connections_.endConnection(connection.get());
        host.slots_.release(slot);
      }
    } done{*this, connection, slot};

    const auto deadline = base::SystemContinuousClock().Now() + classification_;
    auto classified = classifyWithDeadline(connection, "", deadline);
    if (!classified) return;
    const std::string& protocol = classified->Protocol;
    if (protocol == cspsessionhosts::kProtocolJoin ||
        protocol == cspsessionhosts::kProtocolJoinReconcile) {
      if (config_.DirectBootstrap) {
        report(protocol, kCodePasswordRequired);
        return;
      }
      slots_.firstMessage(slot);
      runJoin(classified->Connection, protocol, protocol, std::nullopt);
    } else if (protocol == cspsessionhosts::kProtocolLogin) {
      slots_.firstMessage(slot);
      runLogin(classified->Connection, slot);
    } else {
      runBootstrap(classified->Connection, slot);
    }
  }

  // Classifies under `deadline` and clears it again; reports
  // PROTOCOL_REJECTED (with `protocol` for an outer failure) on any failure.
  std::optional<cspsessionhosts::ClassifiedConnection> classifyWithDeadline(
      const std::shared_ptr<cspcarrier::Conn>& connection, std::string_view reportAs,
      base::ContinuousTime deadline) {
    if (connection->SetReadDeadline(deadline)) {
      report(reportAs, kCodeProtocol);
      return std::nullopt;
    }
    auto classified = cspsessionhosts::classifyProtocolConnection(connection);
    if (!classified) {
      report(reportAs, kCodeProtocol);
      return std::nullopt;
    }
    if (classified->Connection->SetReadDeadline(std::nullopt)) {
      report(reportAs.empty() ? std::string_view(classified->Protocol) : reportAs, kCodeProtocol);
      return std::nullopt;
    }
    return std::move(*classified);
  }

  base::Result<cspsessionhosts::JoinEnrollmentConfig> loadJoinEnrollmentConfig() {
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

  // A join or prepared reconciliation on `classified`. `bootstrap` is the
  // context of the LAN bootstrap the join came through, if any.
  void runJoin(const std::shared_ptr<cspcarrier::Conn>& classified, const std::string& protocol,
               std::string_view reportAs, const std::optional<base::Context>& bootstrap) {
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
      const base::Error err =
          config_.Join->RunPreparedReconciliation(connection, std::move(*config));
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

  // The observer also tells the run slots that the Login's peer is known:
  // from then on it no longer counts against its address.
  void runLogin(const std::shared_ptr<cspcarrier::Conn>& classified, std::uint64_t slot) {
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

  // The bootstrap's first message must arrive within the classification
  // timeout of the offer, and is the bootstrap's first complete message for
  // the run slots; a peer that hangs up before the bootstrap is through ends
  // it (and the enrolment it may wait for).
  void runBootstrap(const std::shared_ptr<cspcarrier::Conn>& connection, std::uint64_t slot) {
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

  std::function<base::WallTime()> now() const {
    if (config_.Now) return config_.Now;
    return [runtime = runtime_] { return runtime->currentTime(); };
  }

  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime_;
  std::unique_ptr<cspapplicationruntime::HostListener> listener_;
  cspsessionhosts::ProtocolHostConfig config_;
  const std::chrono::nanoseconds classification_;
  cspcompanionrecords::runSlots slots_;
  base::CancelableContext ctx_;
  std::atomic<bool> retiring_{false};
  cspcompanionrecords::ProtocolHostErrors errors_;
  base::Signal done_;
  base::CancelableContext doneCtx_ = base::WithCancel(base::Context::Background());
  cspcompanionrecords::ownedConnections connections_;
  // Held apart from the host: see the connection threads in acceptLoop.
  std::shared_ptr<base::WaitGroup> workers_ = std::make_shared<base::WaitGroup>();
  std::once_flag closeOnce_;
  std::thread acceptor_;
};

}  // namespace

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
