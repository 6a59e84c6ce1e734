#include "companion/accountsignin/loopback.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ct.h"
#include "base/sync.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/dpop.h"
#include "companion/accountsignin/form.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"

namespace accountsignin {
namespace {


constexpr std::size_t kMaxState = 128;
constexpr std::size_t kMaxCode = 4096;
constexpr std::size_t kMaxError = 128;
constexpr std::size_t kMaxQuery = 8192;
constexpr std::size_t kMaxHeaderBytes = 8192;
constexpr auto kTimeout = std::chrono::seconds(5);

bool PrintableWithin(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool NameIs(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::string_view> FieldValues(const rawendpoint::Request& r, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : r.fields)
    if (NameIs(k, name)) out.push_back(v);
  return out;
}

// Runs an action once the next write to the connection has returned: the
// result of a callback is delivered only after the browser has its answer.
class DeliverAfterWrite final : public cspcarrier::Conn {
 public:
  explicit DeliverAfterWrite(cspcarrier::Conn& inner) : inner_(inner) {}
  ~DeliverAfterWrite() override { RunPending(); }
  void SetPending(std::function<void()> fn) { pending_ = std::move(fn); }

  base::IOResult Read(base::MutableByteView buf) override { return inner_.Read(buf); }
  base::IOResult Write(base::ByteView data) override {
    base::IOResult r = inner_.Write(data);
    RunPending();
    return r;
  }
  base::Error Close() override { return inner_.Close(); }
  base::Error CloseWrite() override { return inner_.CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return inner_.LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return inner_.RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return inner_.SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override { return inner_.SetReadDeadline(t); }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return inner_.SetWriteDeadline(t);
  }

 private:
  void RunPending() {
    if (auto fn = std::move(pending_)) {
      pending_ = nullptr;
      fn();
    }
  }
  cspcarrier::Conn& inner_;
  std::function<void()> pending_;
};

// The code is a secret until the token exchange has used it: every holder
// wipes it.
struct callbackResult {
  callbackResult() = default;
  callbackResult(std::string c, base::Error e) : code(std::move(c)), err(std::move(e)) {}
  callbackResult(callbackResult&&) = default;
  callbackResult& operator=(callbackResult&&) = default;
  ~callbackResult() { wipeText(code); }
  std::string code;
  base::Error err;
};

// The decoded query: it holds the code.
struct wipedForm {
  ~wipedForm() {
    if (!values) return;
    for (auto& [name, value] : *values) wipeText(value);
  }
  std::optional<FormValues> values;
};

class Loopback final : public loopbackCallback {
 public:
  Loopback(std::string issuer, std::string state, std::unique_ptr<cspcarrier::TCPListener> listener)
      : issuer_(std::move(issuer)), state_(std::move(state)), listener_(std::move(listener)) {
    host_ = listener_->Addr().ToString();
    url_ = "http://" + host_ + std::string(kCallbackPath);
  }
  ~Loopback() override { close(); }

  // A thread that cannot be started leaves nothing running.
  base::Error start() {
    try {
      accept_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error&) {
      return ErrServiceUnavailable;
    }
    return base::Error();
  }

  const std::string& url() const override { return url_; }

  base::Result<std::string> wait(const base::Context& ctx) override {
    base::Result<callbackResult> got = result_.Take(ctx);
    close();
    if (!got) return base::Fail(ErrServiceUnavailable);
    if (got->err) return base::Fail(got->err);
    return std::move(got->code);
  }

  void close() override {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (Worker& w : workers_) w.conn->Close();
      workers.swap(workers_);
    }
    listener_->Close();
    if (accept_.joinable()) accept_.join();
    for (Worker& w : workers) w.thread.join();
    result_.Close();
  }

 private:
  // One connection and the thread that serves it.
  struct Worker {
    std::shared_ptr<cspcarrier::Conn> conn;
    std::thread thread;
    bool finished = false;  // guarded by mu_
  };

  void AcceptLoop() {
    for (;;) {
      auto conn = listener_->Accept(base::Context::Background());
      if (!conn) return;
      std::shared_ptr<cspcarrier::Conn> c(std::move(*conn));
      Reap();
      std::lock_guard lock(mu_);
      if (closed_) {
        c->Close();
        return;
      }
      if (!Admit(c)) c->Close();  // refused: too many at once, or no thread
    }
  }

  // Joins the finished workers' threads, before a new one may need the
  // memory they held.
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

  // Starts a worker for `c` (mu_ held); false when it may not or cannot.
  bool Admit(const std::shared_ptr<cspcarrier::Conn>& c) {
    if (workers_.size() >= kMaxLoopbackConnections) return false;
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

  // Marked finished before the connection closes: a client that has seen the
  // close finds the place free on its next connection.
  void Work(Worker* self) {
    Serve(*self->conn);
    {
      std::lock_guard lock(mu_);
      self->finished = true;
    }
    self->conn->Close();
  }

  void Serve(cspcarrier::Conn& conn) {
    DeliverAfterWrite wrapped(conn);
    rawendpoint::HTTPSettings settings;
    settings.timeout = kTimeout;
    settings.readHeaderTimeout = kTimeout;
    settings.idleTimeout = kTimeout;
    ServeHTTPConnection(
        wrapped,
        [&](const rawendpoint::Request& req, rawendpoint::Response& resp) { Handle(req, resp, wrapped); },
        settings);
  }

  bool Acceptable(const rawendpoint::Request& req, callbackResult& out) const {
    static const auto kLoopback = cspconnectioninfo::ParseIPAddress("127.0.0.1");
    if (!kLoopback || !(req.remote.ip == *kLoopback)) return false;
    if (req.method != "GET") return false;
    auto hosts = FieldValues(req, "Host");
    if (hosts.size() != 1 || hosts[0] != host_) return false;
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    if (target.substr(0, q) != kCallbackPath) return false;
    if (!FieldValues(req, "Transfer-Encoding").empty() || !req.body.empty()) return false;
    for (std::string_view length : FieldValues(req, "Content-Length"))
      if (length != "0") return false;
    std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (rawQuery.size() > kMaxQuery) return false;
    wipedForm decoded{DecodeForm(rawQuery)};
    if (!decoded.values) return false;
    const FormValues* form = &*decoded.values;
    const std::string* state = nullptr;
    const std::string* iss = nullptr;
    const std::string* code = nullptr;
    const std::string* error = nullptr;
    std::vector<std::string_view> seen;
    for (const auto& [k, v] : *form) {
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) return false;
      seen.push_back(k);
      if (k == "state") state = &v;
      else if (k == "iss") iss = &v;
      else if (k == "code") code = &v;
      else if (k == "error") error = &v;
      else if (k != "session_state" && k != "error_description" && k != "error_uri") return false;
    }
    if (state == nullptr || state->size() != state_.size() ||
        !base::crypto::ConstantTimeEqual(base::AsBytes(*state), base::AsBytes(state_)))
      return false;
    if (iss == nullptr || *iss != issuer_) return false;
    const bool hasCode = code != nullptr && !code->empty();
    const bool hasError = error != nullptr && !error->empty();
    if (hasCode == hasError) return false;
    if (hasCode) {
      if (!PrintableWithin(*code, kMaxCode)) return false;
      out = {*code, base::Error()};
    } else {
      if (!PrintableWithin(*error, kMaxError)) return false;
      out = {std::string(), ErrAuthenticationRejected};  // the issuer's word is not passed on
    }
    return true;
  }

  void Handle(const rawendpoint::Request& req, rawendpoint::Response& resp, DeliverAfterWrite& conn) {
    resp.fields = {
        {"Cache-Control", "no-store"},
        {"Pragma", "no-cache"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
    };
    std::size_t headerBytes = req.method.size() + req.target.size();
    for (const auto& [k, v] : req.fields) headerBytes += k.size() + v.size() + 4;
    if (headerBytes > kMaxHeaderBytes) {
      resp.status = 431;
      return;
    }
    callbackResult result;
    if (!Acceptable(req, result)) {
      writeCallbackPage(resp, req, 400, CallbackPage::kInvalid);
      return;
    }
    if (taken_.exchange(true)) {
      writeCallbackPage(resp, req, 409, CallbackPage::kDuplicate);
      return;
    }
    writeCallbackPage(resp, req, 200, result.err ? CallbackPage::kCancelled : CallbackPage::kSuccess);
    auto delivered = std::make_shared<callbackResult>(std::move(result));
    conn.SetPending([this, delivered] { result_.Offer(std::move(*delivered)); });
  }

  const std::string issuer_;
  const std::string state_;
  std::unique_ptr<cspcarrier::TCPListener> listener_;
  std::string host_;
  std::string url_;
  std::atomic<bool> taken_{false};
  base::OneSlot<callbackResult> result_;
  std::thread accept_;
  std::mutex mu_;
  bool closed_ = false;       // guarded by mu_
  std::list<Worker> workers_;  // guarded by mu_; finished ones are joined by the next accept or close
};

}  // namespace

base::Result<std::unique_ptr<loopbackCallback>> startLoopback(std::string_view issuer,
                                                             std::string_view state) {
  if (!exactHTTPSURL(issuer) || !PrintableWithin(state, kMaxState))
    return base::Fail(ErrAuthenticationRejected);
  auto listener = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
  if (!listener) return base::Fail(ErrServiceUnavailable);
  auto callback = std::make_unique<Loopback>(std::string(issuer), std::string(state), std::move(*listener));
  if (base::Error err = callback->start()) return base::Fail(err);
  return std::unique_ptr<loopbackCallback>(std::move(callback));
}

}  // namespace accountsignin
