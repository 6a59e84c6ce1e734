// The port of the TCP protocol host: what a host that composes it (the
// direct LAN host) hands it and what it gives back. The host classifies each
// accepted connection by its first bytes and hands a join to the Join host,
// a login to the Login application host and a password bootstrap to
// `DirectBootstrap`; joins run only on the inner connection of a bootstrap
// that passed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/protocol_host_error.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspcompanionruntime {
class LoginApplicationHost;
}  // namespace cspcompanionruntime

namespace cspsessionhosts {

class JoinHost;

inline const base::FixedError ErrProtocolHostConfig{
    "Companion product protocol Host configuration rejected"};
inline const base::FixedError ErrProtocolHostRunLimit{
    "Companion product protocol Host run limit rejected"};
inline const base::FixedError ErrProtocolClassificationTimeout{
    "Companion product protocol classification timeout rejected"};

inline constexpr int kProtocolHostRunLimit = 16;
inline constexpr std::chrono::seconds kProtocolClassificationTimeout{10};
inline constexpr std::chrono::seconds kProtocolClassificationTimeoutLimit{30};

// Serves one connection classified as the LAN password bootstrap. A stream:
// the inner connection to classify again (a join); an error that is (or
// wraps) cspbootstrap::ErrDirectRegistrySetupCompleted: a registry setup
// completed on it and nothing follows; any other error or no stream: the
// bootstrap failed.
using DirectBootstrapFunc = std::function<base::Result<std::unique_ptr<cspcarrier::Conn>>(
    const base::Context&, std::unique_ptr<cspcarrier::Conn>)>;

// Builds the enrolment settings of one join; `ctx` is the protocol host's own.
using JoinEnrollmentFactory = std::function<JoinEnrollmentConfig(const base::Context& ctx)>;

struct ProtocolHostConfig {
  std::unique_ptr<cspcarrier::TCPListener> Listener;  // the host owns it
  std::shared_ptr<JoinHost> Join;                     // same runtime as Login
  std::shared_ptr<cspcompanionruntime::LoginApplicationHost> Login;
  JoinEnrollmentFactory JoinEnrollment;
  LocalLoginConsent LoginConsent;
  std::function<base::Error()> OnAuthenticated;  // may be empty
  std::function<void()> OnDisconnected;          // may be empty
  DirectBootstrapFunc DirectBootstrap;           // empty: joins are refused
  std::chrono::nanoseconds Timeout{0};
  std::function<base::WallTime()> Now;                // empty: the runtime's current time
  int MaximumActiveRuns = 0;                          // kProtocolHostRunLimit when 0, at most that
  std::chrono::nanoseconds ClassificationTimeout{0};  // 10 s when 0, at most 30 s
};

// A started protocol host. It is a runtime owner: closing the runtime closes it.
class ProtocolHost : public RuntimeOwned {
 public:
  // The report channel; closed once the host has ended and every connection
  // worker has finished.
  virtual cspcompanionrecords::ProtocolHostErrors& Errors() = 0;
  // Notified once the accept loop has ended and every session has ended.
  virtual const base::Signal& Done() const = 0;
  // Ends when Done is notified, so that a watcher can act on the end
  // (OnEndOnWorkers) without a thread waiting for it.
  virtual base::Context DoneContext() const = 0;
  // Marks the host retiring and closes its listener; running sessions go on.
  virtual void retireListener() = 0;
  // Once: cancels the host's context, closes its connections and listener,
  // and waits for the accept loop and every session task.
  void closeRuntime() override = 0;
};

}  // namespace cspsessionhosts
