// What the server's request paths share within one request: the work that
// runs when the path returns, wiping a string it held, and sending a reply
// or a plain-text error, and the server's times as milliseconds and
// attachment instants (not part of the package's interface).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/rawendpoint/http_server.h"

namespace cspcurlhttp {

// Work that runs when a request path returns, last registered first.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// `t` in milliseconds since the Unix epoch; 0 for the zero time.
inline std::int64_t MillisOf(base::WallTime t) {
  auto ms = t.UnixMillis();
  return ms ? *ms : 0;
}

// `t` as an attachment instant, to the millisecond.
inline cspcurl::Instant InstantOf(base::WallTime t) {
  return cspcurl::Instant(std::chrono::milliseconds(MillisOf(t)));
}

// Wipes the string's bytes, then empties it.
void WipeString(std::string& s);

// Sends `response` with the security headers.
base::Error Send(rawendpoint::ReplyWriter& writer, rawendpoint::Response& response);

// Sends a plain-text error reply; a failed write is not reported.
void SendError(rawendpoint::ReplyWriter& writer, unsigned status, std::string_view message);

// The error is a cancellation or an exceeded deadline.
bool IsCancellation(const base::Error& err);

}  // namespace cspcurlhttp
