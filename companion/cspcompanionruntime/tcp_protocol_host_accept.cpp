// The TCP protocol host's accept loop: run slots, classification, the
// hand-over of each classified connection to its run and the host's close.
#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "base/thread_join.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspcompanionruntime/tcp_protocol_host_internal.h"
#include "companion/cspsessionhosts/protocol_classification.h"
#include "companion/cspsessionhosts/protocol_host.h"

namespace cspcompanionruntime {

tcpProtocolHost::tcpProtocolHost(std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
                                 cspsessionhosts::ProtocolHostConfig config, int runLimit,
                                 std::chrono::nanoseconds classification)
    : runtime_(std::move(runtime)),
      listener_(cspapplicationruntime::TCPHostListener(std::move(config.Listener))),
      config_(std::move(config)),
      classification_(classification),
      slots_(runLimit),
      ctx_(base::WithCancel(base::Context::Background())),
      errors_(static_cast<std::size_t>(runLimit)) {}

tcpProtocolHost::~tcpProtocolHost() { base::JoinOrDetach(acceptor_); }

base::Error tcpProtocolHost::start() {
  if (auto err = connections_.beginListener(listener_.get())) {
    ctx_.cancel();
    return err;
  }
  return base::Error();
}

void tcpProtocolHost::startAccepting() {
  acceptor_ = std::thread([self = shared_from_this()] { self->acceptLoop(); });
}

void tcpProtocolHost::retireListener() {
  retiring_.store(true);
  listener_->Close();
}

void tcpProtocolHost::closeRuntime() {
  std::call_once(closeOnce_, [&] {
    ctx_.cancel();
    connections_.close();
    (void)done_.Wait(base::Context::Background());
    (void)workers_->Wait(base::Context::Background());
    base::JoinUnlessOwn(acceptor_);
  });
}

void tcpProtocolHost::report(std::string_view protocol, std::string_view code, base::Error cause) {
  (void)errors_.Offer(cspcompanionrecords::ProtocolHostError{std::string(protocol),
                                                             std::string(code), std::move(cause)});
}

void tcpProtocolHost::acceptLoop() {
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

void tcpProtocolHost::serve(const std::shared_ptr<cspcarrier::Conn>& connection,
                            std::uint64_t slot) {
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

std::optional<cspsessionhosts::ClassifiedConnection> tcpProtocolHost::classifyWithDeadline(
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

}  // namespace cspcompanionruntime
