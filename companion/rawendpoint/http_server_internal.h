// What the HTTP connection server's parts share: the connection's time-out
// watchdog, the writing of a reply (and of the layer's own refusals), the
// wiping of what the layer held of a request, and the Host field's check.
// The request parsing and the serving loop are in http_server.cpp.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/timer.h"
#include "companion/cspcarrier/conn.h"
#include "companion/rawendpoint/http_server.h"

namespace rawendpoint::http_internal {

// What the layer made of a request, once its handler is done with it.
void WipeRequest(Request& request);

// One armed time-out at a time; when it fires the connection is closed (on a
// worker), which ends any blocked read or write. A close that is running when
// the watchdog goes is waited for (it holds the target's lock), and one that
// comes later finds no connection, so it never touches a connection the
// caller has released.
class Watchdog {
 public:
  Watchdog(cspcarrier::Conn& conn, base::TimerService& timers);
  ~Watchdog();
  void Arm(base::Duration d);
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

base::Error WriteResponse(cspcarrier::Conn& conn, const Response& response, bool head, bool close);

void Refuse(cspcarrier::Conn& conn, unsigned status);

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
  base::Error Reply(const Response& response) override;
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

// Host = uri-host [ ":" port ], port = *DIGIT.
bool IsHostValue(std::string_view v);

}  // namespace rawendpoint::http_internal
