// The fake core's side of the platform host's request protocol: one loopback
// connection, the hello as "python-core" and requests answered one by one.
// Every answer is waited for at most a minute unless a call says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/classic_json.h"

namespace fakecore {

// Where the platform host listens and how to authenticate, as a session
// file names it.
struct PlatformBinding {
  std::string endpoint;  // "tcp://127.0.0.1:PORT"
  std::string token;
  std::string sessionID;
  std::string workspace;  // the hello's "workspace"; "" leaves it out
};

class PlatformConnection {
 public:
  PlatformConnection() = default;
  ~PlatformConnection();
  PlatformConnection(const PlatformConnection&) = delete;
  PlatformConnection& operator=(const PlatformConnection&) = delete;

  // Connects and says hello; "" when the host accepted it, else why not
  // ("cannot connect to the platform host", "the platform host refused the
  // hello: LINE", ...).
  std::string Open(const PlatformBinding& binding);

  // Sends a request for `operation` with `arguments`, answerable for
  // `within` (a minute unless given), under id `requestID`.
  bool Send(const std::string& requestID, const std::string& operation,
            base::ClassicObject arguments,
            std::chrono::milliseconds within = std::chrono::minutes(1));
  // The next line from the host; nullopt at its end or after a minute.
  std::optional<std::string> Receive();

  // Send and the answer to this request, waited for as long as the request
  // is answerable: the result line, or "error: " and why there is none. The
  // host answers in order, so the late answer of an earlier call whose wait
  // ran out comes first: it is passed over, never taken for this request's.
  std::string Call(const std::string& requestID, const std::string& operation,
                   base::ClassicObject arguments,
                   std::chrono::milliseconds within = std::chrono::minutes(1));

  void Close();

 private:
  bool SendLine(const std::string& line);
  std::optional<std::string> ReceiveBy(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string sessionID_;
  std::string buffer_;
  // The calls whose wait ran out before their answer came.
  std::set<std::string> late_;
};

// The port of "tcp://127.0.0.1:PORT", 0 when it is no such endpoint.
int PlatformPort(const std::string& endpoint);

// `object` in the classic JSON form.
std::string EncodeObject(base::ClassicObject object);

// Whether a result line says "ok": true.
bool ResultOk(const std::string& line);

}  // namespace fakecore
