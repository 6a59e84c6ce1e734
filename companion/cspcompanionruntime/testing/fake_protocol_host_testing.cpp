#include "testkit/fake_protocol_host.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/io.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/prefixed_connection.h"

namespace testkit {

FakeProtocolHost::FakeProtocolHost() = default;

FakeProtocolHost::FakeProtocolHost(cspsessionhosts::ProtocolHostConfig config)
    : config_(std::move(config)),
      ctx_(base::WithCancel(base::Context::Background())),
      routing_(true) {}

FakeProtocolHost::~FakeProtocolHost() {
  if (accept_.joinable()) closeRuntime();
}

void FakeProtocolHost::Start() {
  std::lock_guard lock(mu_);
  ++sessions_;  // the accept loop counts as one until it ends
  accept_ = std::jthread([this] { acceptLoop(); });
}

cspcompanionrecords::ProtocolHostErrors& FakeProtocolHost::Errors() { return errors_; }
const base::Signal& FakeProtocolHost::Done() const { return done_; }
base::Context FakeProtocolHost::DoneContext() const { return doneCtx_.ctx; }

void FakeProtocolHost::retireListener() {
  {
    std::lock_guard lock(mu_);
    retired_ = true;
  }
  if (config_.Listener) (void)config_.Listener->Close();
  std::lock_guard lock(mu_);
  settleLocked();
}

void FakeProtocolHost::closeRuntime() {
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

void FakeProtocolHost::BeginSession() {
  std::lock_guard lock(mu_);
  ++sessions_;
}

void FakeProtocolHost::EndSession() {
  std::lock_guard lock(mu_);
  if (sessions_ > 0) --sessions_;
  settleLocked();
}

bool FakeProtocolHost::Retired() const {
  std::lock_guard lock(mu_);
  return retired_;
}

int FakeProtocolHost::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

const base::Signal& FakeProtocolHost::Closed() const { return closedSignal_; }
int FakeProtocolHost::Accepted() const { return accepted_.load(); }

void FakeProtocolHost::settleLocked() {
  if ((retired_ || closed_) && sessions_ == 0) {
    done_.Notify();
    doneCtx_.cancel();
    errors_.Close();
  }
}

void FakeProtocolHost::report(std::string_view protocol, std::string_view code, base::Error cause) {
  (void)errors_.Offer({std::string(protocol), std::string(code), std::move(cause)});
}

void FakeProtocolHost::acceptLoop() {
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

void FakeProtocolHost::reapFinished() {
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

base::Result<std::uint8_t> FakeProtocolHost::firstByte(cspcarrier::Conn& conn) {
  std::uint8_t b = 0;
  if (auto r = base::ReadFull(conn, base::MutableByteView(&b, 1)); r.err) return base::Fail(r.err);
  return b;
}

void FakeProtocolHost::serve(const std::shared_ptr<cspcarrier::Conn>& conn) {
  auto first = firstByte(*conn);
  if (!first) return;
  using cspsessionhosts::prefixedConnection;
  if (*first == 0x31) return login(std::make_shared<prefixedConnection>(conn, base::Bytes{0x31}));
  if (*first == 0x01) return report("join", "PASSWORD_REQUIRED", base::Error());
  if (*first != 0xF0 || !config_.DirectBootstrap)
    return report("", "PROTOCOL_REJECTED", base::Error());
  // The bootstrap owns its stream while conns_ keeps it for close.
  auto inner =
      config_.DirectBootstrap(ctx_.ctx, std::make_unique<prefixedConnection>(conn, base::Bytes{}));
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
    auto result = config_.Join->Run(std::make_shared<prefixedConnection>(stream, base::Bytes{0x01}),
                                    config_.JoinEnrollment(ctx_.ctx));
    if (!result) report("join", "JOIN_FAILED", result.error());
  } else if (innerFirst) {
    report("join", "PROTOCOL_REJECTED", base::Error());
  }
  (void)stream->Close();
  std::lock_guard lock(mu_);
  conns_.remove(stream);
}

void FakeProtocolHost::login(const std::shared_ptr<cspcarrier::Conn>& conn) {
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

}  // namespace testkit
