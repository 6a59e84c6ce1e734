// The developer page's listener and lifetime: serve, the accept loop, the
// page's stop, the end of the product session and the once-only close.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/connection_tasks.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/unread_input.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/guilauncher/launcher.h"

namespace companiongui {
namespace {

constexpr std::string_view kLauncherLine = "Telvora Companion GUI launcher: ";

std::optional<cspcarrier::NetAddress> ParseListen(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  auto ip = cspconnectioninfo::ParseIPAddress(host.empty() ? std::string_view("0.0.0.0") : host);
  if (!ip) return std::nullopt;
  return cspcarrier::NetAddress{*ip, static_cast<std::uint16_t>(value)};
}

// The page's connections: one task each, at most kDeveloperPageConnections;
// at the cap a newcomer takes the place of the connection that has waited
// longest for a request (base::ConnectionTasks), but not within a browser's
// first-read window.

class pageListener {
 public:
  pageListener(std::unique_ptr<cspcarrier::TCPListener> listener, rawendpoint::ReplyHandler handler)
      : listener_(std::move(listener)),
        handler_(std::move(handler)),
        ctx_(base::WithCancel({})),
        accepting_(base::WithCancel({})) {}
  ~pageListener() { Close(); }

  static inline const base::Error ErrGUIShutdown =
      base::Error::Fixed("Companion GUI server shutdown timed out");

  base::Error Start() {
    try {
      accept_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error&) {
      return base::Error::Fixed("Companion GUI server unavailable");
    }
    return {};
  }
  // Notified when the accept loop has stopped.
  const base::Signal& ended() const { return ended_; }
  base::Error failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

  // Stops accepting, closes the connections that wait for a request and lets
  // the others finish the request they serve (each closed once its reply is
  // out), for at most `limit` on `clock` from the call; then cuts what is
  // left. The error when the limit passed first.
  base::Error Shutdown(base::Duration limit, base::ContinuousClock& clock) {
    // The limit runs from here, before any connection is touched.
    base::CancelableContext bound = base::WithTimeout(base::Context::Background(), limit, clock);
    StopAccepting();
    {
      std::lock_guard lock(mu_);
      draining_ = true;
    }
    tasks_.CloseWaiting();
    base::Error waited = tasks_.WaitIdle(bound.ctx);
    bound.cancel();
    Close();
    return waited ? ErrGUIShutdown : base::Error();
  }

  // Cuts every connection at once.
  void Close() {
    StopAccepting();
    ctx_.cancel();
    tasks_.Close();
  }

 private:
  void StopAccepting() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    listener_->Close();
    accepting_.cancel();  // an accept loop waiting for a place stops waiting
    if (accept_.joinable()) accept_.join();
  }

  void AcceptLoop() {
    for (;;) {
      auto conn = listener_->Accept(ctx_.ctx);
      if (!conn) {
        std::lock_guard lock(mu_);
        if (!closed_) failure_ = conn.error();
        break;
      }
      std::shared_ptr<cspcarrier::Conn> c(std::move(*conn));
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          (void)c->Close();
          break;
        }
      }
      base::Error err = tasks_.Serve(
          accepting_.ctx, [c] { (void)c->Close(); },
          [this, c](base::ConnectionTasks::Place& place) { Work(*c, place); },
          cspcarrier::UnreadInputProbe(*c));
      if (err) (void)c->Close();
    }
    ended_.Notify();
  }

  void Work(cspcarrier::Conn& conn, base::ConnectionTasks::Place& place) {
    rawendpoint::HTTPSettings settings;
    settings.readHeaderTimeout = std::chrono::seconds(3);
    settings.timeout = std::chrono::seconds(30);
    settings.idleTimeout = std::chrono::seconds(30);
    rawendpoint::Exchange exchange;
    exchange.context = ctx_.ctx;
    const rawendpoint::ReplyHandler handler = [this, &conn, &place](const rawendpoint::Exchange& e,
                                                                    rawendpoint::Request& r,
                                                                    rawendpoint::ReplyWriter& out) {
      place.Serving();
      handler_(e, r, out);
      bool draining = false;
      {
        std::lock_guard lock(mu_);
        draining = draining_;
      }
      // While the server drains, a served request is the connection's last.
      if (draining) (void)conn.Close();
      place.Waiting();
    };
    rawendpoint::ServeHTTPConnection(conn, handler, settings, exchange);
  }

  std::unique_ptr<cspcarrier::TCPListener> listener_;
  rawendpoint::ReplyHandler handler_;
  base::CancelableContext ctx_;
  base::CancelableContext accepting_;
  mutable std::mutex mu_;
  bool closed_ = false;    // no longer accepting
  bool draining_ = false;  // Shutdown runs
  base::Error failure_;
  base::ConnectionTasks tasks_{kDeveloperPageConnections, base::kBrowserFirstRead};
  std::thread accept_;
  base::Signal ended_;
};

}  // namespace

bool companionGUILoopback(std::string_view address) {
  auto parsed = ParseListen(address);
  return parsed && parsed->ip.IsLoopback();
}

base::Error companionGUI::serve(std::string_view listen, bool noOpen,
                                const base::Context& interrupt) {
  auto address = ParseListen(listen);
  // A named address that is not loopback is refused before anything listens
  // or is written; the bound address is checked again below.
  if (!address || !address->ip.IsLoopback()) return ErrGUILoopback;
  auto listener = cspcarrier::TCPListener::Listen(*address);
  if (!listener) return listener.error();
  const std::string actual = (*listener)->Addr().ToString();
  if (!companionGUILoopback(actual)) {
    (*listener)->Close();
    return ErrGUILoopback;
  }
  {
    std::lock_guard lock(mu_);
    origin_ = "http://" + actual;
  }
  pageListener server(std::move(*listener),
                      [this](const rawendpoint::Exchange& e, rawendpoint::Request& r,
                             rawendpoint::ReplyWriter& w) { ServeHTTP(e, r, w); });
  if (base::Error err = server.Start()) return err;
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto written = guilauncher::WriteLauncher(
        env_.root + "/run", "http://" + actual + "/bootstrap/" + nonce_, "Telvora Companion");
    if (!written) {
      server.Close();
      return written.error();
    }
    launcher_ = path = *written;
  }
  if (noOpen) {
    if (env_.out) *env_.out << kLauncherLine << path << "\n" << std::flush;
  } else if (base::Error err = env_.openLauncher(path)) {
    std::string taken;
    {
      std::lock_guard lock(mu_);
      taken = std::exchange(launcher_, std::string());
    }
    if (!taken.empty()) ::unlink(taken.c_str());
    server.Close();
    return err;
  }
  // The first of: the server's end, the page's stop, a signal.
  auto wait = base::WithCancel(interrupt);
  base::ContextLink link = wait.cancel.Link(stop_.ctx);
  (void)server.ended().Wait(wait.ctx);
  link.Undo();
  wait.cancel();
  base::Error result = server.failure();
  std::vector<base::Error> errs{result};
  if (close()) errs.push_back(ErrCustomerStore);
  // Requests still being answered get their answer, for a while.
  errs.push_back(server.Shutdown(kDeveloperPageDrain, clock()));
  return base::Join(std::move(errs));
}

}  // namespace companiongui
