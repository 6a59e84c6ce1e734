// The direct LAN bootstrap: once the LAN listener has classified a
// connection as a password bootstrap, ServeDirect runs the exchange on it.
//
//   companion                              controller ("qs-link" only)
//   "offer" (at once)                  ->
//                                      <-  "client-hello" (KE1, its release)
//   "server-hello" (KE2)               ->
//                                      <-  "client-finish" (KE3)
//                                      <-  "secure-frame" request "lan-bootstrap":
//                                          "lan_join" or "lan_registry_setup"
//   "secure-frame" identity object     ->  {"companion", "utc_unix_ms",
//                                           "utc_reference_expires_ms"}
//   then: the raw stream for the Join protocol, or the registry setup
//   exchange (registry_session.h).
//
// Every digest uses the fixed LAN realm (lan_realm.h). The whole exchange
// runs within 35 s of its start (and the caller's context). The enrolment
// waits for one of the process's enrolment slots (enrollment_slots.h) within
// that time. The password copy is wiped on every way out; the connection is
// closed on every way out except a handed-over stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspbootstrap/clocks.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspproductadmission/admission.h"

namespace cspbootstrap {

inline const base::FixedError ErrDirectBootstrapUnavailable{
    "direct Companion bootstrap unavailable"};
inline const base::FixedError ErrDirectBootstrapRequest{
    "direct Companion bootstrap request rejected"};
inline const base::FixedError ErrDirectTimeUnavailable{"direct Companion time unavailable"};
inline const base::FixedError ErrDirectIdentityUnavailable{"direct Companion identity unavailable"};
inline const base::FixedError ErrDirectIdentityReply{"direct Companion identity reply unavailable"};

inline constexpr std::string_view kLanRequestID = "lan-bootstrap";
inline constexpr std::string_view kLanJoin = "lan_join";
inline constexpr std::string_view kLanRegistrySetup = "lan_registry_setup";

// How a caller that held the stream to a deadline until classification
// holds the peer's first message (its "client-hello"), when the stream's
// context carries it: it must arrive within `within` of the offer's write
// (the wait for an enrolment slot and the enrolment are the companion's and
// stay on the exchange's budget), and `arrived`, if set, is called once it
// has. Read on clocks.continuous.
struct FirstMessage {
  std::chrono::nanoseconds within{};
  std::function<void()> arrived;
};
inline const base::ContextKey<FirstMessage> kFirstMessage{"bootstrap first message"};

// The time the companion trusts; a zero reading means none.
using TrustedClock = std::function<base::WallTime()>;

// Runs one direct bootstrap on `stream`. After "lan_join": the raw stream
// (every byte after the last frame still readable), which the caller owns.
// After "lan_registry_setup": no stream and the exchange's result,
// ErrDirectRegistrySetupCompleted when it ended normally. Otherwise the
// error: ErrDirectBootstrapUnavailable (no context or stream, a binding that
// does not validate as "companion", an admission of another product),
// e2ee's identifier errors (e2ee::ErrGeneratedPassword), the hello's release
// rejection, e2ee::ErrAuthentication for a wrong password,
// ErrDirectBootstrapRequest, ErrDirectTimeUnavailable,
// ErrDirectIdentityUnavailable, ErrDirectIdentityReply, the deadline error of
// an exchange that ran out (also while waiting for an enrolment slot, or
// for a first message later than kFirstMessage allows), the connection's
// errors. `clock` null: clocks.wall.
base::Result<std::unique_ptr<cspcarrier::Conn>> ServeDirect(
    const base::Context& ctx, std::unique_ptr<cspcarrier::Conn> stream,
    const cspidentity::Binding& companion, base::ByteView password,
    const cspproductadmission::Admission* admission, const TrustedClock& clock,
    const DirectRegistryHandler& registrySetup, const Clocks& clocks = {});

}  // namespace cspbootstrap
