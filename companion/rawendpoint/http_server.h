// A small HTTP/1.1 server on one connection, for the raw endpoint servers.
//
// Beast parses each request head and body; the response is written with a
// Content-Length (no chunking). Requests on one connection are served one
// after another (keep-alive) until the client or the handler asks to close,
// a time-out passes, or the connection fails.
//
// Time-outs run on a timer service (the shared one by default) and close the
// connection when they pass:
//   - the request head must arrive within ReadHeaderTimeout of the start of
//     the request (the first byte of a later request may take up to the idle
//     time-out first);
//   - the request body within Timeout of the end of its head (of the
//     handler's first read of it, for a ReplyHandler), and the handler and
//     its response within Timeout;
//   - a kept-alive connection idles at most IdleTimeout (30 s unless set).
// A head above 16384 bytes is answered "431 Request Header Fields Too Large"
// and the connection closed.
//
// A body is read only in a framing both ends agree on, else the request is
// answered "400 Bad Request" and the connection closed: a Transfer-Encoding
// must end in a single chunked, comes without Content-Length and not in an
// HTTP/1.0 request ("501 Not Implemented" when it names another coding
// before chunked). An HTTP/1.1 request needs exactly one Host, and any Host
// must be a valid host and optional port (400 otherwise). The layer's own
// refusals carry the no-store headers (kNoStoreFields), as a handler's
// replies should.
//
// Two handler forms: a Handler fills a Response that the layer writes after
// it returns, with the request time-out covering handler and reply; a
// ReplyHandler writes its reply itself through a ReplyWriter, which tells it
// whether the reply reached the connection. A ReplyHandler may wait as long
// as it needs (a local user's answer): the time-out starts when it replies.
// One it does not answer is replied "500 Internal Server Error".
//
// A Handler is given the whole body: the layer reads it first (answering a
// client that expects "100-continue" with "100 Continue" once the head is
// accepted), and refuses one above 1 MiB with "413 Payload Too Large". A
// ReplyHandler reads the body itself (Exchange::body), as far as its own
// bound, after it has looked at the head: "100 Continue" goes out only when
// it first reads, so a request it refuses on its head alone (a missing
// credential) never has its body sent. A reply written before the body was
// read to its end closes the connection (the client's remaining body is
// read and dropped for a moment first, so that its reset cannot destroy the
// reply).
//
// While a ReplyHandler runs, the connection's socket is watched for the
// client's hang-up (HangUpWatch), which ends the request's context: a
// handler waiting for a person stops waiting for a client that has gone.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "companion/cspcarrier/conn.h"

namespace rawendpoint {

inline constexpr std::size_t kHeaderLimit = 16384;
// A Handler's body at most; also what a reply's lingering close drops.
inline constexpr std::size_t kBodyLimit = 1 << 20;
inline constexpr base::Duration kIdleTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kDefaultReadHeaderTimeout = std::chrono::seconds(5);

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // as received
  std::string body;  // a Handler's; a ReplyHandler reads Exchange::body
  cspcarrier::NetAddress remote;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> fields;  // Content-Length is added
  std::string body;
};

// The caller's handler; it runs on the connection's task.
using Handler = std::function<void(const Request&, Response&)>;

// Sent on every refusal of the layer (400, 413, 431, 501, 500).
inline const std::vector<std::pair<std::string, std::string>> kNoStoreFields = {
    {"Cache-Control", "no-store"}, {"Pragma", "no-cache"}, {"X-Content-Type-Options", "nosniff"}};

// A second reply to one request.
inline const base::FixedError ErrReplyRepeated{"http reply already written"};

// A ReplyHandler's read of the body after its reply has gone out.
inline const base::FixedError ErrBodyClosed{"http request body closed"};
// A body whose chunked framing does not parse.
inline const base::FixedError ErrBodyMalformed{"http request body malformed"};

// What a ReplyHandler knows of the connection its request came on. The
// caller of ServeHTTPConnection gives the serving context; each request's
// handler is given its own.
struct Exchange {
  // The request's: ends when serving stops (the caller's context ends) or
  // the client hangs up, at the latest when the handler returns.
  base::Context context;
  // The negotiated protocol number (0x0303 is TLS 1.2); 0 without TLS. On a
  // TLS connection the layer reads it from the connection once the request
  // has arrived; otherwise the caller's value is passed on.
  int tlsVersion = 0;
  // The request's body as the handler reads it: its bytes, then
  // base::ErrEOF (at once for a request without a body). The first read
  // sends "100 Continue" to a client that waits for it. A failed read
  // (base::ErrUnexpectedEOF when the connection ends, ErrBodyMalformed, a
  // write error of "100 Continue") fails every later one, and so does any
  // read once the reply is written (ErrBodyClosed). The bytes given out
  // are the handler's to wipe; the layer wipes its own. Set by the layer
  // for the handler's run; null (no body) in a caller's Exchange.
  base::Reader* body = nullptr;
};

// The one reply to a request. Reply writes the status line, fields and body
// whole (Content-Length added; no body for HEAD) and returns once the bytes
// are with the connection: the connection's Write returns only when all is
// sent, so no buffered part is left to flush. None when the reply was
// delivered to the connection; the write's error otherwise (the connection
// is then closed and serves no further request).
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual base::Error Reply(const Response& response) = 0;
};

// The request is the handler's to take apart: it may move or wipe its
// fields, and the body bytes it reads are its own (a body holding a secret
// is wiped by the handler that reads it, as is any copy it takes). What the
// layer itself held of the request (the bytes read, the parser's fields and
// body, a body left unread, the Request left when the handler returns) is
// wiped before its memory is freed or reused, for either handler form.
using ReplyHandler = std::function<void(const Exchange&, Request&, ReplyWriter&)>;

struct HTTPSettings {
  base::Duration timeout = kDefaultTimeout;
  base::Duration readHeaderTimeout = kDefaultReadHeaderTimeout;
  base::TimerService* timers = nullptr;  // null: the shared timers
  base::Duration idleTimeout = kIdleTimeout;
};

// Serves `conn` until it ends; does not close it on return unless a time-out
// or a refusal did.
void ServeHTTPConnection(cspcarrier::Conn& conn, const Handler& handler,
                         const HTTPSettings& settings);
void ServeHTTPConnection(cspcarrier::Conn& conn, const ReplyHandler& handler,
                         const HTTPSettings& settings, const Exchange& exchange);

}  // namespace rawendpoint
