#include "companion/accountsignin/loopback.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/connection_tasks.h"
#include "base/ct.h"
#include "base/sync.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/dpop.h"
#include "companion/accountsignin/form.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/unread_input.h"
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
// It also tells the connection's place when a request is being served and
// when, after its answer, the next request is waited for.
class DeliverAfterWrite final : public cspcarrier::Conn {
 public:
  DeliverAfterWrite(cspcarrier::Conn& inner, base::ConnectionTasks::Place& place)
      : inner_(inner), place_(place) {}
  ~DeliverAfterWrite() override { RunPending(); }
  void SetPending(std::function<void()> fn) { pending_ = std::move(fn); }
  // A complete request is in the handler.
  void Serving() {
    serving_ = true;
    place_.Serving();
  }

  base::IOResult Read(base::MutableByteView buf) override {
    if (serving_ && answered_) {
      serving_ = answered_ = false;
      place_.Waiting();
    }
    return inner_.Read(buf);
  }
  base::IOResult Write(base::ByteView data) override {
    base::IOResult r = inner_.Write(data);
    if (serving_) answered_ = true;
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
  base::ConnectionTasks::Place& place_;
  std::function<void()> pending_;
  bool serving_ = false;
  bool answered_ = false;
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
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    listener_->Close();
    // Also wakes the accept loop while it waits for a place.
    tasks_.Close();
    if (accept_.joinable()) accept_.join();
    result_.Close();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto conn = listener_->Accept(base::Context::Background());
      if (!conn) return;
      std::shared_ptr<cspcarrier::Conn> c(std::move(*conn));
      base::Error err = tasks_.Serve(
          base::Context::Background(), [c] { (void)c->Close(); },
          [this, c](base::ConnectionTasks::Place& place) { Serve(*c, place); },
          cspcarrier::UnreadInputProbe(*c));
      if (!err) continue;
      (void)c->Close();  // no thread for it, or closing
      if (base::Is(err, base::ErrConnectionTasksClosed)) return;
    }
  }

  void Serve(cspcarrier::Conn& conn, base::ConnectionTasks::Place& place) {
    DeliverAfterWrite wrapped(conn, place);
    rawendpoint::HTTPSettings settings;
    settings.timeout = kTimeout;
    settings.readHeaderTimeout = kTimeout;
    settings.idleTimeout = kTimeout;
    ServeHTTPConnection(
        wrapped,
        [&](const rawendpoint::Request& req, rawendpoint::Response& resp) {
          Handle(req, resp, wrapped);
        },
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
    std::string_view rawQuery =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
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
      if (k == "state")
        state = &v;
      else if (k == "iss")
        iss = &v;
      else if (k == "code")
        code = &v;
      else if (k == "error")
        error = &v;
      else if (k != "session_state" && k != "error_description" && k != "error_uri")
        return false;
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

  void Handle(const rawendpoint::Request& req, rawendpoint::Response& resp,
              DeliverAfterWrite& conn) {
    conn.Serving();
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
    writeCallbackPage(resp, req, 200,
                      result.err ? CallbackPage::kCancelled : CallbackPage::kSuccess);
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
  base::ConnectionTasks tasks_{kMaxLoopbackConnections, base::kBrowserFirstRead};
  std::thread accept_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace

base::Result<std::unique_ptr<loopbackCallback>> startLoopback(std::string_view issuer,
                                                              std::string_view state) {
  if (!exactHTTPSURL(issuer) || !PrintableWithin(state, kMaxState))
    return base::Fail(ErrAuthenticationRejected);
  auto listener = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
  if (!listener) return base::Fail(ErrServiceUnavailable);
  auto callback =
      std::make_unique<Loopback>(std::string(issuer), std::string(state), std::move(*listener));
  if (base::Error err = callback->start()) return base::Fail(err);
  return std::unique_ptr<loopbackCallback>(std::move(callback));
}

}  // namespace accountsignin
