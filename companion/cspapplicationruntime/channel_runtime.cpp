#include "companion/cspapplicationruntime/channel_runtime.h"

#include "companion/cspapplication/server.h"

namespace cspapplicationruntime {
namespace {

class serverAdapter : public channelServer {
 public:
  explicit serverAdapter(std::shared_ptr<cspapplication::Server> s) : s_(std::move(s)) {}
  void BeginDrain(base::WallTime deadline) override { s_->BeginDrain(deadline); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<cspapplication::Server> s_;
};

}  // namespace

std::shared_ptr<channelServer> serverOf(std::shared_ptr<cspapplication::Server> server) {
  if (!server) return nullptr;
  return std::make_shared<serverAdapter>(std::move(server));
}

channelRuntime::~channelRuntime() {
  base::ContextCallback end;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(drainMu_);
    end = drainEnd_;
    cancel = drainCancel_;
  }
  end.Detach();
  cancel();
}

void channelRuntime::BeginDrain(base::WallTime deadline) {
  if (deadline.IsZero()) return;
  if (p_.server) p_.server->BeginDrain(deadline);
  {
    std::lock_guard lock(drainMu_);
    if (drainStarted_) return;
    drainStarted_ = true;
  }
  const base::CancelFunc cancelOps = p_.cancelOps;
  if (!p_.lifetimeClock) {
    cancelOps();
    return;
  }
  auto limit = p_.lifetimeClock->LimitUntil(deadline);
  if (!limit) {
    cancelOps();
    return;
  }
  auto drain = (*limit)->Context(p_.opCtx);
  if (!drain) {
    cancelOps();
    return;
  }
  // Runs on the timer thread once the deadline passed or the operations
  // ended: cancelling contexts never blocks. The limit stays with the
  // callback so its watcher keeps running until then.
  auto end = drain->ctx.OnEnd([cancelOps, release = drain->cancel, keep = *limit] {
    cancelOps();
    release();
  });
  std::lock_guard lock(drainMu_);
  drainCancel_ = drain->cancel;
  drainEnd_ = end;
}

void channelRuntime::Close() {
  std::call_once(once_, [&] {
    // The server fails with the end of its operations context as well; closed
    // first, its failure is the local close.
    if (p_.server) p_.server->Close();
    p_.cancelOps();
    if (p_.closeBulk) p_.closeBulk();
  });
}

}  // namespace cspapplicationruntime
