// The TCP protocol host: serves one listener on which controllers connect
// directly, runs each connection on a thread of its own (at most the run
// limit at once; an overload is closed, not queued), classifies it by its
// first byte (protocol_classification.h) and hands it to the Join host, the
// Login host or the LAN password bootstrap. Failures have no caller to go
// back to: they are reports on the host's channel (protocol_host_error.h).
//
// Before a peer is known it holds its slot only so long: the classification
// deadline stays in force until its first whole frame, and a bootstrap's
// first message must arrive within the same timeout of its offer (the
// bootstrap also ends when the peer hangs up). One remote address holds at
// most half the slots until its connections authenticate (run_slots.h): a
// Login once its channel is ready, a bootstrap once its password exchange has
// passed. A newcomer at that share replaces only a connection of the address
// that has not yet sent its first complete message, and is refused when
// there is none.
//
//   auto host = NewProtocolHost(runtime, std::move(config));
//   ...(*host)->Errors().Receive()...
//   runtime close -> (*host)->closeRuntime()
//
// In password mode (DirectBootstrap set) a join is accepted only inside a
// bootstrap that passed; the join's context then carries the direct
// bootstrap mark, which the direct join authenticator requires.
//
// A join's and a Login's stream is watched (watched_stream.h): a controller
// that leaves while the person is asked ends its join or Login, and the
// prompt with it.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace cspsessionhosts {
class ProtocolHost;
struct ProtocolHostConfig;
class SessionHostRuntime;
}  // namespace cspsessionhosts

namespace cspcompanionruntime {

inline const base::FixedError ErrJoinEnrollmentPolicyCancelled{"Join enrollment policy cancelled"};

// The mark a join that came through an authenticated LAN bootstrap carries.
inline const base::ContextKey<bool> directBootstrapContextKey{"direct bootstrap authenticated"};

// True exactly when `ctx` carries the direct bootstrap mark with value true.
bool directBootstrapAuthenticated(const base::Context& ctx);

// Checks the configuration (ErrProtocolHostConfig when the runtime or its
// supervisor, the listener, a host, the enrolment factory or the login
// consent is missing, or a host belongs to another runtime;
// ErrProtocolHostRunLimit; ErrProtocolClassificationTimeout), registers the
// host as an owner of `runtime` and starts accepting. On failure the
// listener is closed.
base::Result<std::shared_ptr<cspsessionhosts::ProtocolHost>> NewProtocolHost(
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
    cspsessionhosts::ProtocolHostConfig config);

}  // namespace cspcompanionruntime
