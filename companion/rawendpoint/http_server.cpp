#include "companion/rawendpoint/http_server.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/worker_pool.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/rawendpoint/hangup_watch.h"

namespace rawendpoint {
namespace {

namespace http = boost::beast::http;

// Hands out memory that is wiped before it goes back: the buffers that hold a
// request as it arrives (the read-ahead, the parser's fields and body) may
// carry a credential, and a block they outgrow or leave is wiped with it.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
    std::allocator<T>().deallocate(p, n);
  }
};
template <typename T, typename U>
bool operator==(const WipingAllocator<T>&, const WipingAllocator<U>&) {
  return true;
}

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A body held in a WipedString that grows with what arrives. Beast's string
// body reserves the declared length up front; a reply handler's body has no
// limit of the layer's (its handler reads only as far as it bounds it), so
// a declared length must never size an allocation.
struct WipedBody {
  using value_type = WipedString;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using RequestParser = http::request_parser<WipedBody, WipingAllocator<char>>;

// Drops the first n bytes; no copy of them, nor of the bytes moved forward,
// stays behind in the buffer.
void ConsumeFront(WipedString& s, std::size_t n) {
  const std::size_t rest = s.size() - n;
  std::memmove(s.data(), s.data() + n, rest);
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()) + rest, n));
  s.resize(rest);
}

// Wipes the whole buffer of s (past its end too) and empties it.
void WipeString(std::string& s) {
  s.resize(s.capacity());
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

// What the layer made of a request, once its handler is done with it.
void WipeRequest(Request& request) {
  WipeString(request.method);
  WipeString(request.target);
  for (auto& [name, value] : request.fields) {
    WipeString(name);
    WipeString(value);
  }
  WipeString(request.body);
}

// Wipes a buffer on the stack when its scope ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(base::MutableByteView v) : v_(v) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { base::Wipe(v_); }

 private:
  base::MutableByteView v_;
};

// One armed time-out at a time; when it fires the connection is closed (on a
// worker), which ends any blocked read or write. A close that is running when
// the watchdog goes is waited for (it holds the target's lock), and one that
// comes later finds no connection, so it never touches a connection the
// caller has released.
class Watchdog {
 public:
  Watchdog(cspcarrier::Conn& conn, base::TimerService& timers)
      : target_(std::make_shared<Target>()), timers_(timers) {
    target_->conn = &conn;
  }
  ~Watchdog() {
    Disarm();
    std::lock_guard g(target_->mu);
    target_->conn = nullptr;
  }
  void Arm(base::Duration d) {
    timer_.Stop();
    // The close goes to a worker: a TLS close may wait on a peer that reads
    // nothing, which the timer thread must not.
    timer_ = timers_.After(d, [target = target_] {
      base::SharedWorkers().Post([target] {
        std::lock_guard g(target->mu);
        if (target->conn) target->conn->Close();
      });
    });
  }
  void Disarm() { timer_.Stop(); }

 private:
  struct Target {
    std::mutex mu;
    cspcarrier::Conn* conn = nullptr;
  };
  std::shared_ptr<Target> target_;
  base::TimerService& timers_;
  base::Timer timer_;  // used by the serving task only
};

base::Error WriteResponse(cspcarrier::Conn& conn, const Response& response, bool head, bool close) {
  // The reply may carry a credential (a bearer line): the body goes into a
  // buffer reserved for it and the buffer is wiped once written.
  std::size_t size = 128 + response.body.size();
  for (const auto& [name, value] : response.fields) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 " + std::to_string(response.status) + " " +
         std::string(http::obsolete_reason(http::int_to_status(response.status))) + "\r\n";
  for (const auto& [name, value] : response.fields) {
    // Field text from the handler must not split the head.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += response.body;
  base::Error err = base::WriteAll(conn, base::AsBytes(out));
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return err;
}

void Refuse(cspcarrier::Conn& conn, unsigned status) {
  Response r;
  r.status = status;
  r.fields = kNoStoreFields;
  WriteResponse(conn, r, false, true);
}

// The reply of one request of a ReplyHandler; the write time-out is armed
// when the reply is written. Whether the reply closes the connection is
// decided when it is written (`closing`).
class ConnReply : public ReplyWriter {
 public:
  ConnReply(cspcarrier::Conn& conn, Watchdog& watchdog, base::Duration timeout, bool head,
            std::function<bool()> closing)
      : conn_(conn),
        watchdog_(watchdog),
        timeout_(timeout),
        head_(head),
        closing_(std::move(closing)) {}
  base::Error Reply(const Response& response) override {
    if (replied_) return ErrReplyRepeated;
    replied_ = true;
    close_ = closing_();
    watchdog_.Arm(timeout_);
    failure_ = WriteResponse(conn_, response, head_, close_);
    // A reply cut short leaves the stream in no state to carry another.
    if (failure_) conn_.Close();
    return failure_;
  }
  bool Replied() const { return replied_; }
  bool Failed() const { return bool(failure_); }
  bool Closing() const { return close_; }

 private:
  cspcarrier::Conn& conn_;
  Watchdog& watchdog_;
  base::Duration timeout_;
  bool head_;
  std::function<bool()> closing_;
  bool replied_ = false;
  bool close_ = false;
  base::Error failure_;
};

bool IsUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// reg-name: unreserved, percent escapes and sub-delims, possibly empty.
bool IsRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(s[i]) && !IsSubDelim(s[i])) {
      return false;
    }
  }
  return true;
}

// IPv6address or IPvFuture, between the brackets of an IP-literal.
bool IsIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (char c : s.substr(1, dot - 1))
      if (!IsHex(c)) return false;
    for (char c : s.substr(dot + 1))
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
    return true;
  }
  in6_addr addr;
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// Host = uri-host [ ":" port ], port = *DIGIT.
bool IsHostValue(std::string_view v) {
  std::string_view host = v, port;
  if (v.starts_with('[')) {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || !IsIPLiteral(v.substr(1, close - 1))) return false;
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    host = {};
    port = rest.empty() ? rest : rest.substr(1);
  } else if (std::size_t colon = v.find(':'); colon != std::string_view::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return IsRegName(host);
}

// The members of every `name` field's comma-separated list, in order,
// lower-cased and without parameters; empty members are skipped.
std::vector<std::string> ListMembers(const RequestParser& parser, http::field name) {
  std::vector<std::string> members;
  auto [first, last] = parser.get().equal_range(name);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      std::string member(item);
      for (char& c : member) c = char(std::tolower(static_cast<unsigned char>(c)));
      members.push_back(std::move(member));
    }
  }
  return members;
}

// The status that refuses a complete request head, or 0. The framing must
// be one we read the same way as the client wrote it: a transfer coding
// list ends in exactly one "chunked" (any other body would be read as the
// next request), is not mixed with Content-Length and is not in an
// HTTP/1.0 request; codings other than chunked are not implemented. An
// HTTP/1.1 request carries exactly one valid Host.
unsigned HeadRefusal(const RequestParser& parser) {
  const auto& message = parser.get();
  if (message.find(http::field::transfer_encoding) != message.end()) {
    std::vector<std::string> codings = ListMembers(parser, http::field::transfer_encoding);
    if (codings.empty() || codings.back() != "chunked" || !parser.chunked() ||
        message.version() < 11 || message.find(http::field::content_length) != message.end() ||
        std::count(codings.begin(), codings.end(), "chunked") != 1)
      return 400;
    if (codings.size() > 1) return 501;
  }
  auto hosts = message.equal_range(http::field::host);
  std::size_t count = std::size_t(std::distance(hosts.first, hosts.second));
  if (count > 1 || (count == 0 && message.version() >= 11)) return 400;
  if (count == 1 && !IsHostValue(hosts.first->value())) return 400;
  return 0;
}

// An HTTP/1.1 client that asked for "100-continue" and has sent none of the
// body yet is waiting to be told to send it.
bool AwaitsContinue(const RequestParser& parser, bool bodyArrived) {
  if (parser.is_done() || bodyArrived || parser.get().version() < 11) return false;
  auto expected = ListMembers(parser, http::field::expect);
  return std::find(expected.begin(), expected.end(), "100-continue") != expected.end();
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A Handler (bounded by the request time-out from the end of the request)
// or a ReplyHandler (bounded from its reply).
using AnyHandler = std::variant<const Handler*, const ReplyHandler*>;

// One connection being served: the bytes read ahead of the parser and the
// time-outs. Used by the serving task only (and by the body reader, which
// runs on it inside the handler).
class Session {
 public:
  Session(cspcarrier::Conn& conn, const HTTPSettings& settings)
      : conn_(conn),
        settings_(settings),
        watchdog_(conn, settings.timers ? *settings.timers : base::SharedTimers()),
        wipeChunk_(chunk_) {}

  cspcarrier::Conn& conn() { return conn_; }
  Watchdog& watchdog() { return watchdog_; }
  const HTTPSettings& settings() const { return settings_; }
  bool Pending() const { return !pending_.empty(); }

  // A new request: its head is timed from its first byte, or at once for
  // the first request of the connection.
  void BeginRequest(bool first) {
    headBytes_ = 0;
    headTimed_ = first;
    watchdog_.Arm(first ? settings_.readHeaderTimeout : settings_.idleTimeout);
  }

  enum class Fed { kReady, kEnded, kRefused };
  // Offers the parser what was read ahead, then what the connection gives,
  // until `ready` holds. kEnded when the connection ends or fails first;
  // kRefused with the status for a head or body the parser refuses (431,
  // 413 past the body limit, 400).
  template <typename Ready>
  Fed Feed(RequestParser& parser, Ready ready, unsigned& refusal) {
    while (!ready()) {
      if (!pending_.empty()) {
        if (!headTimed_) {
          headTimed_ = true;
          watchdog_.Arm(settings_.readHeaderTimeout);
        }
        boost::beast::error_code ec;
        bool inHead = !parser.is_header_done();
        std::size_t used = parser.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
        ConsumeFront(pending_, used);
        if (inHead) {
          // Until the head is done the parser stops at its end (not eager),
          // so `used` holds head bytes only; what is left unconsumed of an
          // unfinished head belongs to it too.
          headBytes_ += used;
          if (headBytes_ + (parser.is_header_done() ? 0 : pending_.size()) > kHeaderLimit)
            ec = http::error::header_limit;
          else if (parser.is_header_done())
            parser.eager(true);
        }
        if (ec == http::error::header_limit) return refusal = 431, Fed::kRefused;
        if (ec == http::error::body_limit) return refusal = 413, Fed::kRefused;
        if (ec && ec != http::error::need_more) return refusal = 400, Fed::kRefused;
        // Progress without an error: parse the rest before reading more.
        if ((!ec && used > 0) || parser.is_done()) continue;
      }
      // Beast keeps nothing of an incomplete head: the unconsumed bytes are
      // offered again together with the next ones.
      base::IOResult r = conn_.Read(chunk_);
      if (r.n <= 0) return Fed::kEnded;  // end, failure or a time-out's close
      pending_.append(reinterpret_cast<const char*>(chunk_), std::size_t(r.n));
    }
    return Fed::kReady;
  }

  // After a reply that left the body unread the client may still be
  // sending it; closing at once would reset the connection, and a reset can
  // destroy the reply before the client has read it. The sending side is
  // ended and what comes is dropped, up to kBodyLimit bytes within the head
  // time-out.
  void Linger() {
    conn_.CloseWrite();
    watchdog_.Arm(settings_.readHeaderTimeout);
    for (std::size_t dropped = 0; dropped < kBodyLimit;) {
      base::IOResult r = conn_.Read(chunk_);
      if (r.n <= 0) break;
      dropped += std::size_t(r.n);
    }
    watchdog_.Disarm();
  }

 private:
  cspcarrier::Conn& conn_;
  const HTTPSettings& settings_;
  Watchdog watchdog_;
  WipedString pending_;  // bytes read past what the parser has taken
  std::uint8_t chunk_[4096] = {};
  WipeOnExit wipeChunk_;
  std::size_t headBytes_ = 0;  // the head is counted here, request line included
  bool headTimed_ = false;
};

// The body of a ReplyHandler's request, read from the connection as the
// handler asks for it, until its reply goes out.
class ConnBody final : public base::Reader {
 public:
  ConnBody(Session& session, RequestParser& parser) : session_(session), parser_(parser) {}

  base::IOResult Read(base::MutableByteView buf) override {
    if (closed_) return {0, ErrBodyClosed};
    if (buf.empty()) return {0, {}};
    if (failed_) return {0, failed_};
    WipedString& body = parser_.get().body();
    if (body.empty() && !parser_.is_done()) {
      if (!started_) {
        started_ = true;
        // Timed from the first read, as the handler may have waited before.
        session_.watchdog().Arm(session_.settings().timeout);
        if (AwaitsContinue(parser_, session_.Pending())) {
          if (base::Error err = base::WriteAll(session_.conn(), base::AsBytes(kContinue)))
            return Fail(err);
        }
      }
      unsigned refusal = 0;
      auto fed =
          session_.Feed(parser_, [&] { return !body.empty() || parser_.is_done(); }, refusal);
      if (fed == Session::Fed::kEnded) return Fail(base::ErrUnexpectedEOF);
      if (fed == Session::Fed::kRefused) return Fail(ErrBodyMalformed);
      if (parser_.is_done()) session_.watchdog().Disarm();
    }
    if (body.empty()) return {0, base::ErrEOF};
    std::size_t n = std::min(buf.size(), body.size());
    std::memcpy(buf.data(), body.data(), n);
    ConsumeFront(body, n);
    return {std::int64_t(n), {}};
  }

  // Ends reading, as the reply goes out. True when the body had been read
  // to its end, so that the connection holds nothing more of this request.
  bool Close() {
    if (!closed_) {
      closed_ = true;
      complete_ = !failed_ && parser_.is_done();
    }
    return complete_;
  }

 private:
  base::IOResult Fail(base::Error err) {
    failed_ = std::move(err);
    session_.watchdog().Disarm();
    return {0, failed_};
  }

  Session& session_;
  RequestParser& parser_;
  bool started_ = false;
  bool closed_ = false;
  bool complete_ = false;
  base::Error failed_;  // sticky
};

Request RequestOf(const RequestParser& parser, const cspcarrier::Conn& conn) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message)
    request.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.remote = conn.RemoteAddr();
  return request;
}

void Serve(cspcarrier::Conn& conn, AnyHandler handler, const HTTPSettings& settings,
           const Exchange& exchange) {
  Session session(conn, settings);
  const bool replyForm = std::holds_alternative<const ReplyHandler*>(handler);
  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    // A reply handler bounds its own reads of the body.
    if (replyForm)
      parser.body_limit(boost::none);
    else
      parser.body_limit(kBodyLimit);
    session.BeginRequest(first);
    unsigned refusal = 0;
    auto fed = session.Feed(parser, [&] { return parser.is_header_done(); }, refusal);
    if (fed == Session::Fed::kEnded) return;
    if (fed == Session::Fed::kReady) refusal = HeadRefusal(parser);
    if (refusal) return Refuse(conn, refusal), void(conn.Close());
    const bool close = !parser.get().keep_alive();
    const bool head = parser.get().method_string() == "HEAD";

    if (auto* filled = std::get_if<const Handler*>(&handler)) {
      if (AwaitsContinue(parser, session.Pending()) &&
          base::WriteAll(conn, base::AsBytes(kContinue)))
        return;
      session.watchdog().Arm(settings.timeout);
      fed = session.Feed(parser, [&] { return parser.is_done(); }, refusal);
      if (fed == Session::Fed::kEnded) return;
      if (fed == Session::Fed::kRefused) return Refuse(conn, refusal), void(conn.Close());
      Request request = RequestOf(parser, conn);
      const WipedString& body = parser.get().body();
      request.body.assign(body.data(), body.size());
      Response response;
      // The write time-out covers the handler and the response, so a handler
      // that hangs cannot hold the connection for ever.
      session.watchdog().Arm(settings.timeout);
      (**filled)(request, response);
      WipeRequest(request);
      if (WriteResponse(conn, response, head, close)) return;
      if (close) {
        conn.CloseWrite();
        session.watchdog().Disarm();
        return;
      }
      continue;
    }

    // The handler may wait for minutes (a local user); nothing of the
    // connection is timed until it reads the body or replies. Its context
    // ends when serving stops or the client hangs up.
    session.watchdog().Disarm();
    Request request = RequestOf(parser, conn);
    auto requestCtx = base::WithCancel(exchange.context);
    Exchange current = exchange;
    current.context = requestCtx.ctx;
    // A request has arrived, so a TLS connection's handshake is done and
    // its version is the negotiated one (before it, OpenSSL reports the
    // highest it would accept).
    if (auto* tls = dynamic_cast<cspcarrier::TLSConn*>(&conn)) current.tlsVersion = tls->Version();
    ConnBody body(session, parser);
    current.body = &body;
    // A reply sent before the body was read to its end closes the
    // connection: the rest of the body would be taken for the next request.
    ConnReply reply(conn, session.watchdog(), settings.timeout, head,
                    [&] { return !body.Close() || close; });
    {
      HangUpWatch watch(conn, requestCtx.cancel);
      (*std::get<const ReplyHandler*>(handler))(current, request, reply);
    }
    requestCtx.cancel();
    WipeRequest(request);
    if (!reply.Replied()) {
      Response failed;
      failed.status = 500;
      failed.fields = kNoStoreFields;
      reply.Reply(failed);
    }
    if (reply.Failed()) return;
    if (reply.Closing()) {
      if (body.Close()) {
        conn.CloseWrite();
        session.watchdog().Disarm();
      } else {
        session.Linger();
      }
      return;
    }
  }
}

}  // namespace
}  // namespace rawendpoint

namespace rawendpoint {

void ServeHTTPConnection(cspcarrier::Conn& conn, const Handler& handler,
                         const HTTPSettings& settings) {
  Serve(conn, &handler, settings, Exchange{});
}

void ServeHTTPConnection(cspcarrier::Conn& conn, const ReplyHandler& handler,
                         const HTTPSettings& settings, const Exchange& exchange) {
  Serve(conn, &handler, settings, exchange);
}

}  // namespace rawendpoint
