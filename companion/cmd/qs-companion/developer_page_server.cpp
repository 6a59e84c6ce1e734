// The developer page's listener and lifetime: serve, the accept loop, the
// page's stop, the end of the product session and the once-only close.
#include <unistd.h>

#include <cerrno>
#include <list>
#include <optional>
#include <system_error>

#include "base/encoding.h"
#include "companion/cmd/qs-companion/customer_state.h"
#include "companion/cmd/qs-companion/developer_page.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/guilauncher/launcher.h"

namespace qscompanion {
namespace {

constexpr std::string_view kLauncherLine = "Telvora Companion GUI launcher: ";

std::string randomToken(base::Random& random, std::size_t count) {
  base::SecretBytes raw(count);
  random.Fill(raw.mutable_view());
  return base::EncodeBase64url(raw.view());
}

std::optional<cspcarrier::NetAddress> ParseListen(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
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

// The page's connections: one task each, at most kDeveloperPageConnections.
class pageListener {
 public:
  pageListener(std::unique_ptr<cspcarrier::TCPListener> listener, rawendpoint::ReplyHandler handler)
      : listener_(std::move(listener)), handler_(std::move(handler)), ctx_(base::WithCancel({})) {}
  ~pageListener() { Close(); }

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

  void Close() {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (Worker& w : workers_) (void)w.conn->Close();
      workers.swap(workers_);
    }
    ctx_.cancel();
    listener_->Close();
    if (accept_.joinable()) accept_.join();
    for (Worker& w : workers) w.thread.join();
  }

 private:
  struct Worker {
    std::shared_ptr<cspcarrier::Conn> conn;
    std::thread thread;
    bool finished = false;
  };

  void AcceptLoop() {
    for (;;) {
      auto conn = listener_->Accept(ctx_.ctx);
      if (!conn) {
        std::lock_guard lock(mu_);
        if (!closed_) failure_ = conn.error();
        break;
      }
      std::shared_ptr<cspcarrier::Conn> c(std::move(*conn));
      Reap();
      std::lock_guard lock(mu_);
      if (closed_) {
        (void)c->Close();
        break;
      }
      if (!Admit(c)) (void)c->Close();
    }
    ended_.Notify();
  }

  void Reap() {
    std::list<Worker> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->finished) finished.splice(finished.end(), workers_, it);
        it = next;
      }
    }
    for (Worker& w : finished) w.thread.join();
  }

  bool Admit(const std::shared_ptr<cspcarrier::Conn>& c) {
    if (workers_.size() >= kDeveloperPageConnections) return false;
    workers_.push_back(Worker{c, std::thread(), false});
    Worker* w = &workers_.back();
    try {
      w->thread = std::thread([this, w] { Work(w); });
    } catch (const std::system_error&) {
      workers_.pop_back();
      return false;
    }
    return true;
  }

  void Work(Worker* w) {
    rawendpoint::HTTPSettings settings;
    settings.readHeaderTimeout = std::chrono::seconds(3);
    settings.timeout = std::chrono::seconds(30);
    settings.idleTimeout = std::chrono::seconds(30);
    rawendpoint::Exchange exchange;
    exchange.context = ctx_.ctx;
    rawendpoint::ServeHTTPConnection(*w->conn, handler_, settings, exchange);
    (void)w->conn->Close();
    std::lock_guard lock(mu_);
    w->finished = true;
  }

  std::unique_ptr<cspcarrier::TCPListener> listener_;
  rawendpoint::ReplyHandler handler_;
  base::CancelableContext ctx_;
  mutable std::mutex mu_;
  bool closed_ = false;
  base::Error failure_;
  std::list<Worker> workers_;
  std::thread accept_;
  base::Signal ended_;
};

}  // namespace

bool companionGUILoopback(std::string_view address) {
  auto parsed = ParseListen(address);
  return parsed && parsed->ip.IsLoopback();
}

developerPage::developerPage(developerPageEnvironment env)
    : env_(std::move(env)), stop_(base::WithCancel({})) {
  base::Random& random = env_.random ? *env_.random : base::SystemRandom();
  nonce_ = randomToken(random, 24);
  csrf_ = randomToken(random, 24);
  session_ = randomToken(random, 32);
  if (!env_.open) {
    env_.open = [](std::string_view root, localCompanionOptions options) {
      return openLocalCompanion(root, std::move(options));
    };
  }
  if (!env_.startTemporary) env_.startTemporary = startPageTemporaryOPAQUE;
  if (!env_.openLauncher) env_.openLauncher = guilauncher::OpenLauncher;
}

developerPage::~developerPage() {
  (void)close();
  stopTimer_.Stop();
}

std::string developerPage::launcherPath() const {
  std::lock_guard lock(mu_);
  return launcher_;
}

void developerPage::closeStop() { stop_.cancel(); }

base::Error developerPage::serve(std::string_view listen, bool noOpen, const base::Context& interrupt) {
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
    auto written = guilauncher::WriteLauncher(env_.root + "/run", "http://" + actual + "/bootstrap/" + nonce_,
                                              "Telvora Companion");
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
  if (close()) errs.push_back(ErrCustomerProtectedStore);
  server.Close();
  return base::Join(std::move(errs));
}

void developerPage::productSessionEnded(const std::shared_ptr<runningCompanion>& running) {
  {
    std::lock_guard lock(mu_);
    if (running_ != running || !product_) return;
    product_.reset();
    productExitPending_ = true;
  }
  finishPendingProductExit();
}

void developerPage::finishPendingProductExit() {
  {
    std::lock_guard lock(mu_);
    if (!productExitPending_ || product_ || curl_ || temporary_ || curlStarting_ || temporaryStarting_) return;
    productExitPending_ = false;
  }
  closeStop();
}

void developerPage::watchDiagnosticEnd(bool temporary, std::shared_ptr<void> session) {
  auto curl = temporary ? nullptr : std::static_pointer_cast<guiProductCurlSession>(session);
  auto temp = temporary ? std::static_pointer_cast<guiTemporarySession>(session) : nullptr;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<watcher> done;
  std::lock_guard watchLock(watchMu_);
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->finished->load()) {
      done.push_back(std::move(*it));
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
  watchers_.push_back(watcher{finished, std::jthread([this, curl, temp, finished](std::stop_token) {
    watchEnd(curl, temp);
    finished->store(true);
  })});
  // `done` joins the finished ones here; they have returned already.
}

void developerPage::watchEnd(const std::shared_ptr<guiProductCurlSession>& curl,
                             const std::shared_ptr<guiTemporarySession>& temp) {
  base::Error err = temp ? temp->WaitEnded(stop_.ctx) : curl->WaitClosed(stop_.ctx);
  if (err) return;  // the page is ending; close takes the session
  {
    std::lock_guard lock(mu_);
    if (!productExitPending_) return;
    if (temp && temporary_ == temp) temporary_.reset();
    if (curl && curl_ == curl) curl_.reset();
  }
  finishPendingProductExit();
}

base::Error developerPage::closeRunning() {
  std::shared_ptr<runningCompanion> running;
  std::shared_ptr<guiProductSession> product;
  std::shared_ptr<guiProductCurlSession> curl;
  std::shared_ptr<guiTemporarySession> temporary;
  {
    std::lock_guard lock(mu_);
    running = std::exchange(running_, nullptr);
    product = std::exchange(product_, nullptr);
    curl = std::exchange(curl_, nullptr);
    temporary = std::exchange(temporary_, nullptr);
    curlStarting_ = temporaryStarting_ = false;
    productExitPending_ = false;
  }
  std::vector<base::Error> errs;
  if (temporary) temporary->Close();
  if (curl) errs.push_back(curl->Close());
  if (product) errs.push_back(product->Close());
  if (running) errs.push_back(running->Close());
  base::Error err = base::Join(std::move(errs));
  if (err) {
    std::lock_guard lock(mu_);
    runningCloseErr_ = base::Join({runningCloseErr_, err});
  }
  return err;
}

base::Error developerPage::close() {
  std::call_once(closeOnce_, [this] { closeErr_ = closeOnce(); });
  return closeErr_;
}

base::Error developerPage::closeOnce() {
  {
    // An unlock still opening its package sees this when it writes back and
    // closes what it opened, so nothing stays open behind the close.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  (void)closeRunning();
  std::string launcher;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    err = runningCloseErr_;
    launcher = std::exchange(launcher_, std::string());
  }
  closeStop();
  {
    std::vector<watcher> watchers;
    {
      std::lock_guard watchLock(watchMu_);
      watchers.swap(watchers_);
    }
    watchers.clear();  // each has seen the stop and returns
  }
  if (!launcher.empty() && ::unlink(launcher.c_str()) != 0 && errno != ENOENT) {
    err = base::Join({err, base::Error::Fixed("local GUI launcher removal failed")});
  }
  return err;
}

}  // namespace qscompanion
