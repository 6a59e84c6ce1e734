#include "companion/rawendpoint/server.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "companion/cspcarrier/shared_conn.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/framedrelay/dial.h"

namespace rawendpoint {
namespace {

class SystemSleeperImpl : public Sleeper {
 public:
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    if (ctx.WaitFor(d, base::SystemContinuousClock())) return ctx.Err();
    return base::Error();
  }
};

// A registered relay connection: reads come through the reader that read the
// relay's reply (bytes the relay sent after it are kept); the rest goes to
// the TCP connection. WaitForData peeks until the paired client's first
// bytes are there.
class RegisteredConnection final : public cspcarrier::Conn {
 public:
  RegisteredConnection(std::unique_ptr<cspcarrier::Conn> tcp,
                       std::unique_ptr<cspcarrier::BufferedReader> reader)
      : tcp_(std::move(tcp)), reader_(std::move(reader)) {}
  base::Error WaitForData() { return reader_ ? reader_->Fill() : ErrReaderUnavailable; }
  base::IOResult Read(base::MutableByteView buf) override {
    if (!reader_) return {0, ErrReaderUnavailable};
    return reader_->Read(buf);
  }
  base::IOResult Write(base::ByteView data) override { return tcp_->Write(data); }
  base::Error Close() override { return tcp_->Close(); }
  base::Error CloseWrite() override { return tcp_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return tcp_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return tcp_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return tcp_->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override { return tcp_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return tcp_->SetWriteDeadline(t);
  }
  platform::Fd DuplicateSocket() const override { return tcp_->DuplicateSocket(); }

 private:
  std::unique_ptr<cspcarrier::Conn> tcp_;
  std::unique_ptr<cspcarrier::BufferedReader> reader_;
};

// The bookkeeping both servers share: tasks, slots and the open connections
// that clean-up closes. Shared with the tasks, which may outlive a wake-up.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  std::set<cspcarrier::Conn*> open;  // connections clean-up closes
  std::size_t used = 0;              // slots or permits held
  std::size_t running = 0;
  bool hookDone = false;  // the context hook of DirectServer has finished

  // Waits until a slot is free (and takes it) or ctx ends (false). A wait
  // is told to `onWait` first, outside the lock.
  bool Take(const base::Context& ctx, std::size_t limit, const ServeWaitObserver& onWait) {
    std::unique_lock g(mu);
    if (onWait && used >= limit && !ctx.Done()) {
      std::size_t inUse = used;
      g.unlock();
      onWait(ServeWait::kSlot, inUse);
      g.lock();
    }
    cv.wait(g, [&] { return used < limit || ctx.Done(); });
    if (ctx.Done()) return false;
    ++used;
    return true;
  }
  void Give() {
    std::lock_guard g(mu);
    --used;
    cv.notify_all();
  }
  void CloseAllAndWait() {
    std::unique_lock g(mu);
    for (cspcarrier::Conn* c : open) c->Close();
    cv.wait(g, [&] { return running == 0; });
  }
};

cspcarrier::TLSServerConfig TLSConfigOf(const Identity& identity) {
  cspcarrier::TLSServerConfig config;
  config.certificateDER = identity.Certificate.DER;
  config.privateKeyDER = identity.Certificate.PrivateKeyDER.Clone();
  config.alpn = "http/1.1";
  config.minVersion = 0x0303;
  return config;
}

bool CanonicalToken(std::string_view token) {
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  auto decoded = base::DecodeBase64urlStrict(token, token.size());
  return decoded && !decoded->empty() && base::EncodeBase64url(*decoded) == token;
}

}  // namespace

Sleeper& SystemSleeper() {
  static SystemSleeperImpl sleeper;
  return sleeper;
}

base::Error judgeRawReply(std::string_view line, const cspproductadmission::Admission* admission) {
  if (admission && !admission->LocalProduct().empty())
    return admission->VerifyRelayAcknowledgement(line) ? ErrRegistrationRejected : base::Error();
  if (line == "OK\n") return base::Error();
  if (line.size() >= 5 && line.size() <= kMaxReplyLine && line.starts_with("OK ") &&
      line.ends_with('\n') && CanonicalToken(line.substr(3, line.size() - 4)))
    return base::Error();
  return ErrRegistrationRejected;
}

base::Result<std::unique_ptr<cspcarrier::Conn>> registerRaw(
    const base::Context& ctx, std::string_view relayAddress, std::string_view routeHandle,
    const cspproductadmission::Admission* admission) {
  auto tcp = framedrelay::DialRelayTCP(ctx, relayAddress);
  if (!tcp) return base::Fail(tcp.error());
  std::shared_ptr<cspcarrier::Conn> shared(std::move(*tcp));
  auto conn = std::make_unique<cspcarrier::SharedConn>(shared);
  // The end of ctx moves the deadlines into the past, so a relay that never
  // answers holds the exchange no longer than ctx lives.
  base::ContextCallback expire;
  if (ctx.CanEnd())
    expire = ctx.OnEnd([weak = std::weak_ptr<cspcarrier::Conn>(shared)] {
      if (auto c = weak.lock()) (void)c->SetDeadline(base::ContinuousTime::Min());
    });
  shared.reset();
  auto closeWith = [&](base::Error err) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    expire.Detach();
    conn->Close();
    return base::Fail(std::move(err));
  };
  base::ContinuousTime deadline = base::SystemContinuousClock().Now() + kRegistrationBudget;
  if (ctx.Deadline() && *ctx.Deadline() < deadline) deadline = *ctx.Deadline();
  if (base::Error err = conn->SetDeadline(deadline)) return closeWith(err);
  // Set after the watch: an end that came before is seen here, not missed.
  if (ctx.Done()) return closeWith(ctx.Err());
  std::string line = "QS-RELAY/1 raw endpoint " + std::string(routeHandle) + "\n";
  if (base::Error err = base::WriteAll(*conn, base::AsBytes(line)))
    return closeWith(ctx.Done() ? ctx.Err() : err);
  auto reader = std::make_unique<cspcarrier::BufferedReader>(*conn, kReplyReaderSize);
  auto reply = framedrelay::readBoundedRegistrationLine(*reader, kMaxReplyLine);
  if (ctx.Done()) return closeWith(ctx.Err());
  if (!reply) return closeWith(ErrResponseRejected);
  if (judgeRawReply(*reply, admission)) return closeWith(ErrRegistrationRejected);
  // A watch that has started may still move the deadlines: the exchange is
  // then given up as ended with ctx.
  if (ctx.CanEnd() && !expire.Detach()) return closeWith(ctx.Err());
  if (base::Error err = conn->SetDeadline(std::nullopt)) return closeWith(err);
  return std::unique_ptr<cspcarrier::Conn>(
      new RegisteredConnection(std::move(conn), std::move(reader)));
}

base::Error Server::Serve(const base::Context& ctx) {
  if ((!Handler && !Replies) || RelayAddress.empty() || RouteHandle.empty() ||
      Identity.Host.empty() || Identity.Certificate.DER.empty())
    return ErrServerIncomplete;
  if (Timeout <= base::Duration::zero()) Timeout = kDefaultTimeout;
  if (ReadHeaderTimeout <= base::Duration::zero()) ReadHeaderTimeout = kDefaultReadHeaderTimeout;
  Sleeper& sleeper = Sleep ? *Sleep : SystemSleeper();
  const base::WallClock& clock = Clock ? *Clock : base::SystemWallClock();
  HTTPSettings http{Timeout, ReadHeaderTimeout, Timers};
  auto tls = std::make_shared<cspcarrier::TLSServerConfig>(TLSConfigOf(Identity));

  struct Relayed {
    std::shared_ptr<cspcarrier::Conn> conn;
    bool paired = false;
    bool ended = false;
  };
  auto tasks = std::make_shared<Tasks>();
  base::ContextCallback wake = ctx.OnEnd([tasks] {
    std::lock_guard g(tasks->mu);
    tasks->cv.notify_all();
  });
  auto finish = [&] {
    wake.Detach();
    tasks->CloseAllAndWait();
    return ctx.Err();
  };

  bool ready = false;
  base::Duration delay = kFirstRetry;
  for (;;) {
    if (ctx.Done()) return finish();
    if (!tasks->Take(ctx, kMaxRelayed, onWait_)) return finish();
    // An expired identity must not be offered to new clients; checked once a
    // slot is held, since waiting for one may outlast the identity.
    if (!(clock.Now() < Identity.ExpiresAt)) {
      tasks->Give();
      if (onWait_) {
        std::size_t inUse;
        {
          std::lock_guard g(tasks->mu);
          inUse = tasks->used;
        }
        onWait_(ServeWait::kExpired, inUse);
      }
      std::unique_lock g(tasks->mu);
      tasks->cv.wait(g, [&] { return ctx.Done(); });
      g.unlock();
      return finish();
    }
    auto registered = registerRaw(ctx, RelayAddress, RouteHandle, ProductAdmission);
    if (!registered) {
      tasks->Give();
      // Ended with ctx, not refused: nothing to back off from.
      if (ctx.Done()) return finish();
      if (sleeper.Sleep(ctx, delay)) return finish();
      if (delay < std::chrono::seconds(2)) delay *= 2;
      continue;
    }
    if (!ready) {
      ready = true;
      if (Ready) Ready();
    }
    auto relayed = std::make_shared<Relayed>();
    relayed->conn = std::shared_ptr<cspcarrier::Conn>(std::move(*registered));
    {
      std::lock_guard g(tasks->mu);
      tasks->open.insert(relayed->conn.get());
      ++tasks->running;
    }
    std::thread([tasks, relayed, tls, http, handler = Handler, replies = Replies,
                 taskCtx = base::Context(ctx)]() mutable {
      auto* registeredConn = static_cast<RegisteredConnection*>(relayed->conn.get());
      if (!registeredConn->WaitForData()) {
        {
          std::lock_guard g(tasks->mu);
          relayed->paired = true;
          tasks->cv.notify_all();
        }
        auto server =
            cspcarrier::ServerTLS(std::make_unique<cspcarrier::SharedConn>(relayed->conn), *tls);
        if (server) {
          if (replies)
            ServeHTTPConnection(**server, replies, http, Exchange{taskCtx});
          else
            ServeHTTPConnection(**server, handler, http);
          (*server)->Close();
        }
      }
      relayed->conn->Close();
      {
        std::lock_guard g(tasks->mu);
        tasks->open.erase(relayed->conn.get());
        relayed->ended = true;
        tasks->cv.notify_all();
      }
      // What the task holds goes before it counts itself out, so nothing of
      // it (connection, key, handler) outlives Serve.
      relayed.reset();
      tls.reset();
      handler = nullptr;
      replies = nullptr;
      taskCtx = base::Context();
      std::lock_guard g(tasks->mu);
      --tasks->used;
      --tasks->running;
      tasks->cv.notify_all();
    }).detach();
    {
      std::unique_lock g(tasks->mu);
      tasks->cv.wait(g, [&] { return relayed->paired || relayed->ended || ctx.Done(); });
    }
    if (ctx.Done()) return finish();
    delay = kFirstRetry;
  }
}

base::Error DirectServer::Serve(const base::Context& ctx, cspcarrier::TCPListener* listener) {
  const base::WallClock& clock = Clock ? *Clock : base::SystemWallClock();
  if (ctx.Done() || !listener || (!Handler && !Replies) || Identity.Host.empty() ||
      Identity.Certificate.DER.empty() || Identity.Certificate.PrivateKeyDER.empty() ||
      !(clock.Now() < Identity.ExpiresAt))
    return ErrDirectIncomplete;
  HTTPSettings http{
      Timeout > base::Duration::zero() ? Timeout : kDefaultTimeout,
      ReadHeaderTimeout > base::Duration::zero() ? ReadHeaderTimeout : kDefaultReadHeaderTimeout,
      Timers};
  auto tls = std::make_shared<cspcarrier::TLSServerConfig>(TLSConfigOf(Identity));
  auto tasks = std::make_shared<Tasks>();
  // The context's end closes the listener (ending a blocked accept) and
  // wakes a wait for a permit; it runs on the shared timer thread.
  base::ContextCallback watch = ctx.OnEnd([tasks, listener] {
    listener->Close();
    std::lock_guard g(tasks->mu);
    tasks->hookDone = true;
    tasks->cv.notify_all();
  });
  if (Ready) Ready();
  base::Error err;
  for (;;) {
    if (!tasks->Take(ctx, kMaxDirect, onWait_)) break;
    auto accepted = listener->Accept(ctx);
    if (!accepted) {
      tasks->Give();
      if (!ctx.Done()) err = accepted.error();
      break;
    }
    auto server = cspcarrier::ServerTLS(std::move(*accepted), *tls);
    if (!server) {
      tasks->Give();
      continue;
    }
    std::shared_ptr<cspcarrier::TLSConn> conn(std::move(*server));
    {
      std::lock_guard g(tasks->mu);
      tasks->open.insert(conn.get());
      ++tasks->running;
    }
    std::thread([tasks, conn = std::move(conn), tls, http, handler = Handler, replies = Replies,
                 taskCtx = base::Context(ctx)]() mutable {
      if (replies)
        ServeHTTPConnection(*conn, replies, http, Exchange{taskCtx});
      else
        ServeHTTPConnection(*conn, handler, http);
      conn->Close();
      {
        std::lock_guard g(tasks->mu);
        tasks->open.erase(conn.get());
      }
      // Released before counting out, as above.
      conn.reset();
      tls.reset();
      handler = nullptr;
      replies = nullptr;
      taskCtx = base::Context();
      std::lock_guard g(tasks->mu);
      --tasks->used;  // the permit goes back once, when the connection closes
      --tasks->running;
      tasks->cv.notify_all();
    }).detach();
  }
  if (!watch.Detach() && ctx.CanEnd()) {
    // The hook ran or runs now; the caller's listener must outlive it.
    std::unique_lock g(tasks->mu);
    tasks->cv.wait(g, [&] { return tasks->hookDone; });
  }
  listener->Close();
  tasks->CloseAllAndWait();
  if (ctx.Done()) return ctx.Err();
  return err;
}

}  // namespace rawendpoint
