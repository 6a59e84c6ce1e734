// Raw endpoint servers: a caller's HTTP handler over TLS with a pinned
// self-signed identity, reached through a security relay (Server) or on a
// listener of the local network (DirectServer).
//
// Server registers plain TCP connections at the relay with
//
//   "QS-RELAY/1 raw endpoint <route handle>\n"
//
// and reads the relay's one reply line (at most 12288 bytes with the line
// feed). With a local product the reply must be the relay's product
// acknowledgement; otherwise "OK\n" or "OK <token>\n" with a canonical
// unpadded base64url token (not verified). The relay pairs a registered
// connection with a client; the first byte that arrives (the client's TLS
// hello) marks it paired, and TLS and HTTP/1.1 then run over it.
//
// One registration waits at a time and at most 8 relayed connections exist
// at once. A failed registration is retried after 100, 200, 400, 800, 1600
// and then 3200 ms; a registration that ends or pairs starts the next one at
// once. Once the identity's expiry has passed no new registration is made:
// the connections already open are served until the context ends.
//
// Each relayed or direct connection runs on a task of its own; every
// back-off, time-out and context watch runs on the timer service or the
// given sleeper, never on a thread of its own. Serve returns only after
// every connection task has finished.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/rawendpoint/http_server.h"
#include "companion/rawendpoint/identity.h"

namespace rawendpoint {

class ServerTestPeer;

inline const base::FixedError ErrServerIncomplete{"raw endpoint server is incomplete"};
inline const base::FixedError ErrDirectIncomplete{"direct raw endpoint server is incomplete"};
inline const base::FixedError ErrResponseRejected{"raw relay registration response rejected"};
inline const base::FixedError ErrRegistrationRejected{"raw relay registration rejected"};
inline const base::FixedError ErrReaderUnavailable{"raw endpoint reader unavailable"};

inline constexpr std::size_t kMaxRelayed = 8;
inline constexpr std::size_t kMaxDirect = 8;
inline constexpr std::size_t kMaxReplyLine = 12288;
inline constexpr std::size_t kReplyReaderSize = 65536;
inline constexpr base::Duration kFirstRetry = std::chrono::milliseconds(100);
inline constexpr base::Duration kRegistrationBudget = std::chrono::seconds(10);

// Waits `d` or until ctx ends; ctx's error then.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual base::Error Sleep(const base::Context& ctx, base::Duration d) = 0;
};
// Waits on the system continuous clock's timers.
Sleeper& SystemSleeper();

// The verdict on a reply line (line feed included); `admission` may be null.
base::Error judgeRawReply(std::string_view line, const cspproductadmission::Admission* admission);

// One registration: dial (10 s, 30 s keep-alive, ctx), the line, the reply,
// within now + 10 s or ctx's deadline; when ctx ends first, the exchange
// stops at once with ctx's error. The result reads through the reader that
// read the reply, so bytes the relay sent after it are kept.
base::Result<std::unique_ptr<cspcarrier::Conn>> registerRaw(
    const base::Context& ctx, std::string_view relayAddress, std::string_view routeHandle,
    const cspproductadmission::Admission* admission);

// Why a serving loop stops making progress of its own: it waits for a slot
// (Server) or permit (DirectServer) while `inUse` are held, or, once the
// identity has expired, for the end of its context.
enum class ServeWait { kSlot, kExpired };
using ServeWaitObserver = std::function<void(ServeWait, std::size_t inUse)>;

class Server {
 public:
  std::string RelayAddress;  // host:port
  std::string RouteHandle;
  rawendpoint::Identity Identity;
  rawendpoint::Handler Handler;
  // Used in place of Handler when set; told the serving context and the
  // connection's TLS version.
  rawendpoint::ReplyHandler Replies;
  base::Duration Timeout{0};            // 0 or less: 120 s
  base::Duration ReadHeaderTimeout{0};  // 0 or less: 5 s
  std::function<void()> Ready;          // once, after the first registration
  const cspproductadmission::Admission* ProductAdmission = nullptr;

  // Injectable for tests; the system's when null.
  Sleeper* Sleep = nullptr;
  const base::WallClock* Clock = nullptr;
  base::TimerService* Timers = nullptr;

  // Runs until ctx ends and returns its error; ErrServerIncomplete at once
  // without a handler (Handler or Replies), relay address, route handle, host or certificate.
  base::Error Serve(const base::Context& ctx);

 private:
  friend class ServerTestPeer;
  ServeWaitObserver onWait_;  // tests only (server_testing.h)
};

class DirectServer {
 public:
  rawendpoint::Identity Identity;
  rawendpoint::Handler Handler;
  rawendpoint::ReplyHandler Replies;  // as Server's
  base::Duration Timeout{0};
  base::Duration ReadHeaderTimeout{0};
  std::function<void()> Ready;  // once, before serving starts

  const base::WallClock* Clock = nullptr;
  base::TimerService* Timers = nullptr;

  // Serves connections accepted on `listener` (at most 8 open at once; a
  // ninth waits for a permit) until ctx ends; returns ctx's error then, or
  // the listener's error. ErrDirectIncomplete without a live ctx, listener,
  // handler, host, certificate or key, or with an expired identity.
  base::Error Serve(const base::Context& ctx, cspcarrier::TCPListener* listener);

 private:
  friend class ServerTestPeer;
  ServeWaitObserver onWait_;  // tests only (server_testing.h)
};

}  // namespace rawendpoint
