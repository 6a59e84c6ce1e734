// FakeProtocolHost: the protocol host of a direct LAN host for tests (tests
// only), in one of two modes.
//
// Hand-run (default constructor): no listener of its own; the test opens and
// ends sessions by hand, so that a composing host's retire and close can be
// watched against sessions that are still running.
//
//   auto fake = std::make_shared<testkit::FakeProtocolHost>();
//   fake->BeginSession();   // a session is running
//   host->Retire();         // fake->Retired() now true; Done not yet
//   fake->EndSession();     // Done notified, the host then closes
//
// Routing (constructed over a ProtocolHostConfig, then Start): accepts on the
// config's listener and classifies each connection by its first byte only:
// 0x31 is replayed to the Login host; 0xF0 goes to DirectBootstrap, whose
// inner connection must begin with 0x01, which is replayed to the Join host;
// a direct 0x01 is refused with "PASSWORD_REQUIRED", a failed bootstrap with
// "PASSWORD_REJECTED" (a completed registry setup is no failure), any other byte with
// "PROTOCOL_REJECTED"; a failed join or login is reported as "JOIN_FAILED" or "LOGIN_FAILED", a
// served channel that ended with an error as "APPLICATION_ENDED". There is no run limit and no
// classification timeout. One task per connection; close cancels them, closes every connection and
// waits for them all.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/prefixed_connection.h"
#include "companion/cspsessionhosts/protocol_host.h"

namespace testkit {

class FakeProtocolHost final : public cspsessionhosts::ProtocolHost,
                               public std::enable_shared_from_this<FakeProtocolHost> {
 public:
  FakeProtocolHost() = default;
  explicit FakeProtocolHost(cspsessionhosts::ProtocolHostConfig config)
      : config_(std::move(config)),
        ctx_(base::WithCancel(base::Context::Background())),
        routing_(true) {}
  ~FakeProtocolHost() override {
    if (accept_.joinable()) closeRuntime();
  }

  // Starts the accept loop (routing mode).
  void Start() {
    std::lock_guard lock(mu_);
    ++sessions_;  // the accept loop counts as one until it ends
    accept_ = std::jthread([this] { acceptLoop(); });
  }

  cspcompanionrecords::ProtocolHostErrors& Errors() override { return errors_; }
  const base::Signal& Done() const override { return done_; }
  base::Context DoneContext() const override { return doneCtx_.ctx; }

  void retireListener() override {
    {
      std::lock_guard lock(mu_);
      retired_ = true;
    }
    if (config_.Listener) (void)config_.Listener->Close();
    std::lock_guard lock(mu_);
    settleLocked();
  }

  void closeRuntime() override {
    std::list<std::jthread> tasks;
    std::list<std::shared_ptr<cspcarrier::Conn>> conns;
    {
      std::lock_guard lock(mu_);
      ++closes_;
      closed_ = true;
      if (!accept_.joinable()) sessions_ = 0;  // hand-run: closing ends every session
      conns = conns_;
    }
    if (routing_) ctx_.cancel();
    if (config_.Listener) (void)config_.Listener->Close();
    for (auto& c : conns) (void)c->Close();
    if (accept_.joinable() && accept_.get_id() != std::this_thread::get_id()) accept_.join();
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
      if (t.get_id() != std::this_thread::get_id())
        t.join();
      else
        t.detach();
    }
    std::lock_guard lock(mu_);
    settleLocked();
    closedSignal_.Notify();
  }

  void BeginSession() {
    std::lock_guard lock(mu_);
    ++sessions_;
  }
  void EndSession() {
    std::lock_guard lock(mu_);
    if (sessions_ > 0) --sessions_;
    settleLocked();
  }

  bool Retired() const {
    std::lock_guard lock(mu_);
    return retired_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // Notified when a closeRuntime has finished.
  const base::Signal& Closed() const { return closedSignal_; }
  // Connections accepted so far (routing mode).
  int Accepted() const { return accepted_.load(); }

 private:
  void settleLocked() {
    if ((retired_ || closed_) && sessions_ == 0) {
      done_.Notify();
      doneCtx_.cancel();
      errors_.Close();
    }
  }

  void report(std::string_view protocol, std::string_view code, base::Error cause) {
    (void)errors_.Offer({std::string(protocol), std::string(code), std::move(cause)});
  }

  void acceptLoop() {
    for (;;) {
      auto accepted = config_.Listener->Accept(ctx_.ctx);
      if (!accepted) break;
      accepted_.fetch_add(1);
      std::shared_ptr<cspcarrier::Conn> conn(std::move(*accepted));
      reapFinished();
      std::lock_guard lock(mu_);
      if (closed_ || retired_) {
        (void)conn->Close();
        break;
      }
      ++sessions_;
      conns_.push_back(conn);
      tasks_.emplace_back([this, conn] {
        serve(conn);
        (void)conn->Close();
        std::lock_guard lock(mu_);
        conns_.remove(conn);
        finished_.push_back(std::this_thread::get_id());
        --sessions_;
        settleLocked();
      });
    }
    std::lock_guard lock(mu_);
    --sessions_;
    settleLocked();
  }

  // Joins the tasks that have ended, so that finished connections hold no
  // thread until close.
  void reapFinished() {
    std::list<std::jthread> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end())
          done.splice(done.end(), tasks_, it);
        it = next;
      }
      finished_.clear();
    }
    // Each has only its unlock left to run.
    for (auto& t : done) t.join();
  }

  static base::Result<std::uint8_t> firstByte(cspcarrier::Conn& conn) {
    std::uint8_t b = 0;
    if (auto r = base::ReadFull(conn, base::MutableByteView(&b, 1)); r.err)
      return base::Fail(r.err);
    return b;
  }

  void serve(const std::shared_ptr<cspcarrier::Conn>& conn) {
    auto first = firstByte(*conn);
    if (!first) return;
    using cspsessionhosts::prefixedConnection;
    if (*first == 0x31) return login(std::make_shared<prefixedConnection>(conn, base::Bytes{0x31}));
    if (*first == 0x01) return report("join", "PASSWORD_REQUIRED", base::Error());
    if (*first != 0xF0 || !config_.DirectBootstrap)
      return report("", "PROTOCOL_REJECTED", base::Error());
    // The bootstrap owns its stream while conns_ keeps it for close.
    auto inner = config_.DirectBootstrap(ctx_.ctx,
                                         std::make_unique<prefixedConnection>(conn, base::Bytes{}));
    if (!inner) {
      // A registry setup that ran to its end is no failure.
      if (base::Is(inner.error(), cspbootstrap::ErrDirectRegistrySetupCompleted)) return;
      return report("bootstrap", "PASSWORD_REJECTED", inner.error());
    }
    if (!*inner) return report("bootstrap", "PASSWORD_REJECTED", base::Error());
    std::shared_ptr<cspcarrier::Conn> stream(std::move(*inner));
    {
      std::lock_guard lock(mu_);
      conns_.push_back(stream);
    }
    auto innerFirst = firstByte(*stream);
    if (innerFirst && *innerFirst == 0x01) {
      auto result =
          config_.Join->Run(std::make_shared<prefixedConnection>(stream, base::Bytes{0x01}),
                            config_.JoinEnrollment(ctx_.ctx));
      if (!result) report("join", "JOIN_FAILED", result.error());
    } else if (innerFirst) {
      report("join", "PROTOCOL_REJECTED", base::Error());
    }
    (void)stream->Close();
    std::lock_guard lock(mu_);
    conns_.remove(stream);
  }

  void login(const std::shared_ptr<cspcarrier::Conn>& conn) {
    std::atomic<bool> authenticated{false};
    base::Error err = config_.Login->runObserved(
        ctx_.ctx, conn, config_.LoginConsent, nullptr, config_.Timeout, config_.Now,
        [&]() -> base::Error {
          authenticated = true;
          return config_.OnAuthenticated ? config_.OnAuthenticated() : base::Error();
        });
    if (authenticated && config_.OnDisconnected) config_.OnDisconnected();
    if (err) report("login", authenticated ? "APPLICATION_ENDED" : "LOGIN_FAILED", err);
  }

  cspsessionhosts::ProtocolHostConfig config_;
  base::CancelableContext ctx_;
  const bool routing_ = false;
  mutable std::mutex mu_;
  std::jthread accept_;
  std::list<std::jthread> tasks_;
  std::vector<std::thread::id> finished_;  // tasks that ended, not yet joined
  std::list<std::shared_ptr<cspcarrier::Conn>> conns_;
  std::atomic<int> accepted_{0};
  int sessions_ = 0;
  bool retired_ = false;
  bool closed_ = false;
  int closes_ = 0;
  base::Signal done_;
  base::CancelableContext doneCtx_ = base::WithCancel(base::Context::Background());
  base::Signal closedSignal_;
  cspcompanionrecords::ProtocolHostErrors errors_;
};

}  // namespace testkit
