// The host's runs of the companion: the serve loop over a listener, one
// connection run under its connection lease, and the binding of the accepted
// owner to that lease.
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "companion/attachsupervisor/application_runtimes.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspcarrier/conn.h"

namespace cspapplicationruntime {
namespace {

// The connection as the supervisor's lease closes it.
class closableConn final : public attachsupervisor::ClosableConnection {
 public:
  explicit closableConn(std::shared_ptr<cspcarrier::Conn> c) : c_(std::move(c)) {}
  void Close() override { (void)c_->Close(); }

 private:
  std::shared_ptr<cspcarrier::Conn> c_;
};

// Waits on its own task for the first of: stop, the boot's end, ctx's end;
// runs `onEnd` for the latter two.
class endWatcher {
 public:
  endWatcher(const base::Context& ctx, std::shared_ptr<const base::Signal> bootDone,
             std::function<void()> onEnd)
      : watch_(base::WithCancel(ctx)) {
    thread_ = std::jthread([this, bootDone = std::move(bootDone), onEnd = std::move(onEnd)] {
      (void)bootDone->Wait(watch_.ctx);
      if (!stopped_.load()) onEnd();
    });
  }
  ~endWatcher() {
    stopped_.store(true);
    watch_.cancel();
  }

 private:
  base::CancelableContext watch_;
  std::atomic<bool> stopped_{false};
  std::jthread thread_;
};

}  // namespace

base::Error Host::Serve(const base::Context& ctx, HostListener* listener,
                        csploginruntime::CompanionConfig config) {
  if (listener == nullptr || config.Manager == nullptr || !config.Confirm || !epochConfirmed()) {
    return ErrHostListener;
  }
  bool expected = false;
  if (!serving_.compare_exchange_strong(expected, true)) return ErrHostListener;

  // Shared with the connection tasks, which may still be unwinding after
  // their Done() let the wait return.
  auto tasks = std::make_shared<base::WaitGroup>();
  auto slots = std::make_shared<std::atomic<int>>(0);
  base::Error result;
  {
    endWatcher watcher(ctx, bootDone_, [listener] { listener->Close(); });
    for (;;) {
      auto accepted = listener->Accept(ctx);
      if (!accepted) {
        if (!ctx.Done() && !listener->IsClosedError(accepted.error()) && epochConfirmed()) {
          result = accepted.error();
        }
        break;
      }
      std::shared_ptr<cspcarrier::Conn> conn = std::move(*accepted);
      if (slots->fetch_add(1) >= maximumConnections_) {
        slots->fetch_sub(1);
        errors_->Offer(ErrHostCapacity);
        (void)conn->Close();
        continue;
      }
      auto lease = supervisor_->AcquireApplicationConnection(boot_, ledger_,
                                                             std::make_shared<closableConn>(conn));
      if (!lease) {
        slots->fetch_sub(1);
        errors_->Offer(lease.error());
        (void)conn->Close();
        continue;
      }
      (void)tasks->Add(1);
      std::thread([self = shared_from_this(), ctx = ctx, conn, lease = *lease, config, slots,
                   tasks]() mutable {
        base::Error err = self->runCompanionWithLease(ctx, conn, lease, nullptr, config);
        if (err && !ctx.Done()) self->errors_->Offer(err);
        (void)conn->Close();
        slots->fetch_sub(1);
        // What the connection held goes before the wait below ends, so none
        // of it is released after the serve loop has returned.
        err = base::Error();
        conn.reset();
        lease = {};
        config = {};
        ctx = base::Context();
        self.reset();
        (void)tasks->Done();
      }).detach();
    }
    (void)tasks->Wait(base::Context::Background());
  }
  serving_.store(false);
  return result;
}

base::Error Host::RunCompanion(const base::Context& ctx,
                               std::shared_ptr<cspcarrier::Conn> connection,
                               csploginruntime::CompanionConfig config) {
  return runCompanion(ctx, std::move(connection), std::move(config), nullptr);
}

base::Error Host::RunCompanionObserved(const base::Context& ctx,
                                       std::shared_ptr<cspcarrier::Conn> connection,
                                       csploginruntime::CompanionConfig config,
                                       ReadinessObserver observer) {
  if (!observer) return ErrHostObserver;
  return runCompanion(ctx, std::move(connection), std::move(config), std::move(observer));
}

base::Error Host::runCompanion(const base::Context& ctx,
                               std::shared_ptr<cspcarrier::Conn> connection,
                               csploginruntime::CompanionConfig config,
                               ReadinessObserver observer) {
  if (!connection) return ErrHostRuntime;
  if (!epochConfirmed()) return ErrHostPriorBoot;
  auto lease = supervisor_->AcquireApplicationConnection(
      boot_, ledger_, std::make_shared<closableConn>(connection));
  if (!lease) return lease.error();
  return runCompanionWithLease(ctx, std::move(connection), *lease, std::move(observer),
                               std::move(config));
}

base::Error Host::runCompanionWithLease(
    const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
    std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease, ReadinessObserver observer,
    csploginruntime::CompanionConfig config) {
  if (!lease) return ErrHostLeaseRequired;
  base::Error result;
  {
    endWatcher watcher(ctx, bootDone_, [lease] { lease->finish(); });
    config.Accepted = bindAcceptedOwner(lease, std::move(config.Accepted));
    auto handoff = csploginruntime::RunCompanionResult(connection.get(), std::move(config));
    if (!handoff) {
      result = handoff.error();
    } else {
      result = serveCommitted(ctx, connection, *handoff, lease, std::move(observer));
    }
    lease->finish();
  }
  return result;
}

csploginruntime::OfferAccepted bindAcceptedOwner(
    std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease,
    csploginruntime::OfferAccepted accepted) {
  return [lease = std::move(lease),
          accepted = std::move(accepted)](const csploginflow::OfferSummary& offer) -> base::Error {
    if (!lease) return ErrHostLeaseRequired;
    if (base::Error err = lease->BindOwner(attachsupervisor::AttachmentID(offer.AttachmentID))) {
      return err;
    }
    return accepted ? accepted(offer) : base::Error();
  };
}

}  // namespace cspapplicationruntime
