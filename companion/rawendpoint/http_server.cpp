#include "companion/rawendpoint/http_server.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/rawendpoint/hangup_watch.h"
#include "companion/rawendpoint/http_request_parser.h"
#include "companion/rawendpoint/http_server_internal.h"

namespace rawendpoint {
namespace {

using http_internal::ConnReply;
using http_internal::Refuse;
using http_internal::RequestParser;
using http_internal::Watchdog;
using http_internal::WipedString;
using http_internal::WipeRequest;
using http_internal::WriteResponse;

// Drops the first n bytes; no copy of them, nor of the bytes moved forward,
// stays behind in the buffer.
void ConsumeFront(WipedString& s, std::size_t n) {
  const std::size_t rest = s.size() - n;
  std::memmove(s.data(), s.data() + n, rest);
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()) + rest, n));
  s.resize(rest);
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
        using PutResult = RequestParser::PutResult;
        PutResult ec = PutResult::kOK;
        bool inHead = !parser.IsHeaderDone();
        std::size_t used = parser.Put(std::string_view(pending_.data(), pending_.size()), ec);
        ConsumeFront(pending_, used);
        if (inHead) {
          // Until the head is done the parser stops at its end (not eager),
          // so `used` holds head bytes only; what is left unconsumed of an
          // unfinished head belongs to it too.
          headBytes_ += used;
          if (headBytes_ + (parser.IsHeaderDone() ? 0 : pending_.size()) > kHeaderLimit)
            ec = PutResult::kHeaderLimit;
          else if (parser.IsHeaderDone())
            parser.Eager(true);
        }
        if (ec == PutResult::kHeaderLimit) return refusal = 431, Fed::kRefused;
        if (ec == PutResult::kBodyLimit) return refusal = 413, Fed::kRefused;
        if (ec != PutResult::kOK && ec != PutResult::kNeedMore) return refusal = 400, Fed::kRefused;
        // Progress without an error: parse the rest before reading more.
        if ((ec == PutResult::kOK && used > 0) || parser.IsDone()) continue;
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
    WipedString& body = parser_.Body();
    if (body.empty() && !parser_.IsDone()) {
      if (!started_) {
        started_ = true;
        // Timed from the first read, as the handler may have waited before.
        session_.watchdog().Arm(session_.settings().timeout);
        if (parser_.AwaitsContinue(session_.Pending())) {
          if (base::Error err = base::WriteAll(session_.conn(), base::AsBytes(kContinue)))
            return Fail(err);
        }
      }
      unsigned refusal = 0;
      auto fed = session_.Feed(parser_, [&] { return !body.empty() || parser_.IsDone(); }, refusal);
      if (fed == Session::Fed::kEnded) return Fail(base::ErrUnexpectedEOF);
      if (fed == Session::Fed::kRefused) return Fail(ErrBodyMalformed);
      if (parser_.IsDone()) session_.watchdog().Disarm();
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
      complete_ = !failed_ && parser_.IsDone();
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

void Serve(cspcarrier::Conn& conn, AnyHandler handler, const HTTPSettings& settings,
           const Exchange& exchange) {
  Session session(conn, settings);
  const bool replyForm = std::holds_alternative<const ReplyHandler*>(handler);
  for (bool first = true;; first = false) {
    // A reply handler bounds its own reads of the body.
    RequestParser parser(!replyForm);
    session.BeginRequest(first);
    unsigned refusal = 0;
    auto fed = session.Feed(parser, [&] { return parser.IsHeaderDone(); }, refusal);
    if (fed == Session::Fed::kEnded) return;
    if (fed == Session::Fed::kReady) refusal = parser.HeadRefusal();
    if (refusal) return Refuse(conn, refusal), void(conn.Close());
    const bool close = !parser.KeepAlive();
    const bool head = parser.Method() == "HEAD";

    if (auto* filled = std::get_if<const Handler*>(&handler)) {
      if (parser.AwaitsContinue(session.Pending()) &&
          base::WriteAll(conn, base::AsBytes(kContinue)))
        return;
      session.watchdog().Arm(settings.timeout);
      fed = session.Feed(parser, [&] { return parser.IsDone(); }, refusal);
      if (fed == Session::Fed::kEnded) return;
      if (fed == Session::Fed::kRefused) return Refuse(conn, refusal), void(conn.Close());
      Request request = parser.RequestOf(conn);
      const WipedString& body = parser.Body();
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
    Request request = parser.RequestOf(conn);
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
