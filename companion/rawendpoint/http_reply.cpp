// The HTTP connection server's replies: the response's bytes, the layer's
// refusals, a ReplyHandler's one reply, the time-out watchdog that closes the
// connection, and the wiping of what the layer held of a request.
#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/worker_pool.h"
#include "companion/rawendpoint/http_server_internal.h"

namespace rawendpoint::http_internal {
namespace {

namespace http = boost::beast::http;

// Wipes the whole buffer of s (past its end too) and empties it.
void WipeString(std::string& s) {
  s.resize(s.capacity());
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

}  // namespace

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

Watchdog::Watchdog(cspcarrier::Conn& conn, base::TimerService& timers)
    : target_(std::make_shared<Target>()), timers_(timers) {
  target_->conn = &conn;
}

Watchdog::~Watchdog() {
  Disarm();
  std::lock_guard g(target_->mu);
  target_->conn = nullptr;
}

void Watchdog::Arm(base::Duration d) {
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

base::Error ConnReply::Reply(const Response& response) {
  if (replied_) return ErrReplyRepeated;
  replied_ = true;
  close_ = closing_();
  watchdog_.Arm(timeout_);
  failure_ = WriteResponse(conn_, response, head_, close_);
  // A reply cut short leaves the stream in no state to carry another.
  if (failure_) conn_.Close();
  return failure_;
}

}  // namespace rawendpoint::http_internal
