// channelRuntime: the supervisor's handle on one served channel, through which
// it drains and closes the channel.
//
// BeginDrain passes every deadline to the server (which stops reading and
// keeps the earliest) and, the first time only, arms the drain: a limit of
// the channel's projection that runs out at the deadline, and a context of
// it over the operations context; when that context ends (deadline passed or
// operations cancelled) the operations are cancelled. The wait is the limit's
// watcher on the timer service, not a task; a deadline already passed, a
// failed clock or ended operations cancel the operations at once. Close runs
// once: cancel the operations, close the server, close the bulk controller.
//
// The supervisor calls both from its own tasks at any moment, BeginDrain
// under its locks: neither blocks nor calls back into the supervisor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/cspcontinuous/projection.h"

namespace cspapplication {
class Server;
}

namespace cspapplicationruntime {

// What the channel runtime asks of the channel's server.
class channelServer {
 public:
  virtual ~channelServer() = default;
  virtual void BeginDrain(base::WallTime deadline) = 0;
  virtual void Close() = 0;
};
std::shared_ptr<channelServer> serverOf(std::shared_ptr<cspapplication::Server> server);

struct channelRuntimeParts {
  attachsupervisor::ChannelKey key;
  std::shared_ptr<channelServer> server;
  base::Context opCtx;
  base::CancelFunc cancelOps;
  std::function<void()> closeBulk;  // may be empty
  std::shared_ptr<cspcontinuous::Projection> lifetimeClock;
};

class channelRuntime : public attachsupervisor::ApplicationChannelRuntime {
 public:
  explicit channelRuntime(channelRuntimeParts parts) : p_(std::move(parts)) {}
  ~channelRuntime() override;

  void BeginDrain(base::WallTime deadline) override;
  attachsupervisor::ChannelKey ChannelKey() const override { return p_.key; }
  void Close() override;

 private:
  const channelRuntimeParts p_;
  std::once_flag once_;
  std::mutex drainMu_;  // leaf
  bool drainStarted_ = false;
  base::CancelFunc drainCancel_;
  base::ContextCallback drainEnd_;
};

}  // namespace cspapplicationruntime
