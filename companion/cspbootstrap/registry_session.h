// The authenticated registry setup exchange over a bootstrap channel and the
// session it lends the registry setup handler.
//
// After the identity answer, the controller sends exactly two requests in
// "bootstrap" frames carrying the bootstrap request's deadline: "prepare"
// (request ID "registry-prepare"), then "authorize" or "cancel" with the same
// setup ID (request ID "registry-" + action). Each is handed to the handler
// with the session and answered, sealed under the same request ID, once the
// handler's answer passes cspapplication::ValidateRegistrySetupResponse.
//
// The exchange reports only ErrDirectRegistrySetupCompleted (both answers
// written) or ErrDirectRegistrySetupUnavailable (anything else; nothing is
// sent for the failed request); callers compare with these values.
//
// DirectRegistrySession: current from the start of the exchange until it
// ends. Any task may call RequireCurrent, WithCurrentWrite, Companion and
// Context; the session lock orders them with close, which ends the session
// context first and then marks it closed, so a write holding the lock
// finishes before the mark and none starts after it. A write function may
// call the session itself: RequireCurrent, Companion, Context and close are
// answered under the lock its write already holds; a nested WithCurrentWrite
// is refused with ErrDirectRegistrySetupUnavailable. Prints only
// "Telvora authenticated bootstrap owner [redacted]".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspidentity/binding.h"
#include "companion/e2ee/channel.h"
#include "companion/framedrelay/connection.h"

namespace cspbootstrap {

inline const base::FixedError ErrDirectRegistrySetupCompleted{
    "authenticated direct Registry setup completed"};
inline const base::FixedError ErrDirectRegistrySetupUnavailable{
    "authenticated direct Registry setup unavailable"};

inline constexpr std::string_view kDirectRegistrySessionText =
    "Telvora authenticated bootstrap owner [redacted]";

class DirectRegistrySession {
 public:
  // A current session under a cancellable child of `parent`.
  static std::shared_ptr<DirectRegistrySession> Open(const base::Context& parent,
                                                     cspidentity::Binding companion);

  // Nothing while current; else ErrDirectRegistrySetupUnavailable.
  base::Error RequireCurrent(const base::Context& ctx);
  // Runs `write` under the session lock while current and returns its result;
  // ErrDirectRegistrySetupUnavailable without a function, once not current,
  // or from inside another write on the same task.
  base::Error WithCurrentWrite(const base::Context& ctx, const std::function<base::Error()>& write);
  // A deep copy of the binding while open, else an empty binding.
  cspidentity::Binding Companion();
  // The session context (ended once the session is).
  base::Context Context();
  // Ends the session: the context first, then the mark under the lock.
  void close();

  std::string String() const { return std::string(kDirectRegistrySessionText); }
  friend void PrintTo(const DirectRegistrySession&, std::ostream* os) {
    *os << kDirectRegistrySessionText;
  }
  friend std::ostream& operator<<(std::ostream& os, const DirectRegistrySession&) {
    return os << kDirectRegistrySessionText;
  }

 private:
  DirectRegistrySession() = default;
  base::Error requireLocked(const base::Context& ctx) const;
  // Whether the calling task is inside WithCurrentWrite and so holds `mu`.
  bool insideWrite() const { return writer == std::this_thread::get_id(); }
  void markClosedLocked();

  std::mutex mu;
  base::Context ctx;
  base::CancelFunc cancel;
  bool hasCancel = false;
  cspidentity::Binding companion;
  bool closed = false;
  std::atomic<std::thread::id> writer{};
};

// RequireCurrent and friends on an absent session.
base::Error RequireCurrent(const std::shared_ptr<DirectRegistrySession>& session,
                           const base::Context& ctx);
base::Context ContextOf(const std::shared_ptr<DirectRegistrySession>& session);

// The handler: given the session context, the session and a request, the
// answer JSON (a cspapplication::RegistrySetupResponse) or an error.
using DirectRegistryHandler = std::function<base::Result<std::string>(
    const base::Context&, const std::shared_ptr<DirectRegistrySession>&,
    const cspapplication::RegistrySetupRequest&)>;

// Runs the exchange on `conn` and `channel` under `ctx`; `deadlineUnixMS` is
// the bootstrap request's deadline. The session is closed whatever the
// outcome. Returns ErrDirectRegistrySetupCompleted or
// ErrDirectRegistrySetupUnavailable.
base::Error serveDirectRegistry(const base::Context& ctx, framedrelay::Connection& conn,
                                e2ee::Channel& channel, std::int64_t deadlineUnixMS,
                                const cspidentity::Binding& companion,
                                const DirectRegistryHandler& handler);

}  // namespace cspbootstrap
