#include "companion/rawendpoint/http_server.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <mutex>

namespace rawendpoint {
namespace {

namespace http = boost::beast::http;

// One armed time-out at a time; when it fires the connection is closed,
// which ends any blocked read or write. A callback that is running when the
// watchdog goes is waited for (it holds the target's lock), so it never
// touches a connection the caller has released.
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
    timer_ = timers_.After(d, [target = target_] {
      std::lock_guard g(target->mu);
      if (target->conn) target->conn->Close();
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

bool WriteResponse(cspcarrier::Conn& conn, const Response& response, bool head, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    std::string(http::obsolete_reason(http::int_to_status(response.status))) +
                    "\r\n";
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
  return !base::WriteAll(conn, base::AsBytes(out));
}

void Refuse(cspcarrier::Conn& conn, unsigned status) {
  Response r;
  r.status = status;
  WriteResponse(conn, r, false, true);
}

}  // namespace

void ServeHTTPConnection(cspcarrier::Conn& conn, const Handler& handler,
                         const HTTPSettings& settings) {
  base::TimerService& timers = settings.timers ? *settings.timers : base::SharedTimers();
  Watchdog watchdog(conn, timers);
  std::string pending;  // bytes read past the previous request
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // The head is counted here, request line included: Beast bounds the
    // request line and the fields each on their own.
    std::size_t headBytes = 0;
    // A kept-alive connection waits up to the idle time-out for the next
    // request; the head time-out runs from its first byte.
    watchdog.Arm(first ? settings.readHeaderTimeout : kIdleTimeout);
    bool headTimed = first;
    bool bodyTimed = false;
    std::uint8_t chunk[4096];
    while (!parser.is_done()) {
      if (!pending.empty()) {
        if (!headTimed) {
          headTimed = true;
          watchdog.Arm(settings.readHeaderTimeout);
        }
        boost::beast::error_code ec;
        bool inHead = !parser.is_header_done();
        std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        if (inHead) {
          // Until the head is done the parser stops at its end (not eager),
          // so `used` holds head bytes only; what is left unconsumed of an
          // unfinished head belongs to it too.
          headBytes += used;
          if (headBytes + (parser.is_header_done() ? 0 : pending.size()) > kHeaderLimit)
            ec = http::error::header_limit;
          else if (parser.is_header_done())
            parser.eager(true);
        }
        if (ec == http::error::header_limit) return Refuse(conn, 431), void(conn.Close());
        if (ec == http::error::body_limit) return Refuse(conn, 413), void(conn.Close());
        if (ec && ec != http::error::need_more) return Refuse(conn, 400), void(conn.Close());
        if (parser.is_header_done() && !bodyTimed) {
          bodyTimed = true;
          watchdog.Arm(settings.timeout);
        }
        // Progress without an error: parse the rest before reading more.
        if (!ec && used > 0) continue;
        if (parser.is_done()) break;
      }
      // Beast keeps nothing of an incomplete head: the unconsumed bytes are
      // offered again together with the next ones.
      base::IOResult r = conn.Read(chunk);
      if (r.n <= 0) return;  // end, failure or a time-out's close
      pending.append(reinterpret_cast<const char*>(chunk), std::size_t(r.n));
    }
    first = false;
    auto message = parser.release();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
      request.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.remote = conn.RemoteAddr();
    Response response;
    // The write time-out covers the handler and the response, so a handler
    // that hangs cannot hold the connection for ever.
    watchdog.Arm(settings.timeout);
    handler(request, response);
    bool close = !message.keep_alive();
    if (!WriteResponse(conn, response, request.method == "HEAD", close)) return;
    if (close) {
      conn.CloseWrite();
      watchdog.Disarm();
      return;
    }
  }
}

}  // namespace rawendpoint
