// The relay bootstrap server: makes the companion reachable at a relay for a
// controller that knows only a temporary password, the relay and the
// computer ID.
//
// A run goes through attempts one at a time until its context ends. One
// attempt: enrol the password (once per registration, below), publish a fresh
// version-2 offer (120 s of admission), register at the relay as "endpoint"
// under the route handle, write the "offer" envelope, wait for the
// controller's first byte within the admission, then within 35 s of it (and
// the admission) run the OPAQUE handshake with a "qs-link" or "qs-mobile"
// controller and answer one "bootstrap" request: "connection_info" with the
// current copy text, or "registry_setup" (with a handler) with the companion
// identity object and the registry setup exchange (registry_session.h).
// After the answer the server half-closes and reads one more envelope, which
// holds the connection until the controller lets go. Every way out of an
// attempt wipes the request, closes the channel, aborts the handshake, ends
// the exchange and admission contexts and closes the relay connection, in
// that order. Then the run pauses 200 ms and starts over.
//
// Modes: private (Serve), at the route TemporaryBootstrapRoute(realm,
// computer ID, password) of a generated 48-hex password; public (ServePublic),
// at a given or fresh random route handle, located by the public locator,
// with a mobile-style password, at most 20 registered attempts per 60-second
// window.
//
// Enrolment cost: an attempt that never registered at the relay exposed
// nothing, so its session ID, identities and credentials are kept for the
// next attempt (with a fresh offer); once an attempt registers, they end with
// it and the next attempt enrols afresh. So an unreachable relay costs one
// enrolment, not one every pause. Enrolments wait for one of the process's
// enrolment slots (enrollment_slots.h) within the run's context, before the
// dial. Everything is wiped at the run's end.
//
// Failed attempts are not reported to the caller; a run returns an error only
// for a refused configuration, before the first attempt. The callbacks
// (ConnectionInfo, Ready, RegistrySetup) are called on the run's task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspbootstrap/clocks.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/framedrelay/dial.h"

namespace cspbootstrap {

inline const base::FixedError ErrBootstrapUnavailable{"temporary Companion bootstrap unavailable"};
inline const base::FixedError ErrPublicConfiguration{
    "public Companion bootstrap configuration rejected"};
inline const base::FixedError ErrPublicRouteHandle{"public Companion route handle rejected"};
inline const base::FixedError ErrProductAdmissionUnavailable{
    "temporary bootstrap product admission unavailable"};
inline const base::FixedError ErrCarrierRejected{"temporary Companion bootstrap carrier rejected"};
inline const base::FixedError ErrEndpointProduct{"Companion bootstrap endpoint product rejected"};
inline const base::FixedError ErrControllerProduct{
    "Companion bootstrap controller product rejected"};
inline const base::FixedError ErrBootstrapRequest{"temporary bootstrap request rejected"};
inline const base::FixedError ErrFreshConnectionInfo{"fresh Companion ConnectionInfo unavailable"};

inline constexpr std::string_view kRelayRequestID = "bootstrap";
inline constexpr std::string_view kRequestConnectionInfo = "connection_info";
inline constexpr std::string_view kRequestRegistrySetup = "registry_setup";

inline constexpr int kPublicAttemptsPerWindow = 20;
inline constexpr base::Duration kPublicWindow = std::chrono::seconds(60);
inline constexpr base::Duration kAttemptPause = std::chrono::milliseconds(200);

using ConnectionInfoSource = std::function<base::Result<std::string>(const base::Context&)>;

struct ServerConfig {
  std::string RelayAddress;
  std::vector<framedrelay::Carrier> RelayCarriers;  // empty or exactly one
  std::string ComputerID;                           // nine digits
  base::Bytes Password;
  std::string PublicRouteHandle;  // public mode; empty: a fresh one
  std::optional<cspproductadmission::Admission> Admission;
  ConnectionInfoSource ConnectionInfo;  // required
  cspidentity::Binding Companion;       // for registry setup
  DirectRegistryHandler RegistrySetup;  // optional
  std::function<void()> Ready;          // once per run, at the first registration
  cspbootstrap::Clocks Clocks;
};

// Run the private / public mode until `ctx` ends. Errors (configuration
// only): ErrBootstrapUnavailable (no ConnectionInfo), the realm's and
// computer ID's normalisation errors, ErrProductAdmissionUnavailable (private:
// no "qs-companion" admission), e2ee::ErrGeneratedPassword (private: not a
// generated password), ErrPublicConfiguration (public: not a mobile-style
// password or no "qs-companion" admission), ErrPublicRouteHandle (public: a
// handle that is not 64 lower-case hexadecimal characters; upper-case digits
// are refused because every offer binding would refuse them).
base::Error Serve(const base::Context& ctx, ServerConfig config);
base::Error ServePublic(const base::Context& ctx, ServerConfig config);

// 32 fresh random bytes as 64 lower-case hexadecimal characters.
base::Result<std::string> NewPublicRouteHandle();

// "public:" + SHA-256 over the label "QS public Companion bootstrap locator
// v1", 0, the normalised realm, 0, the normalised computer ID, in hex.
base::Result<std::string> publicLocator(std::string_view realm, std::string_view computerID);

// A copy text the server hands out: 16 to 393216 bytes, "QS-LINK-JOIN-1:" in
// front, no carriage return or line feed.
bool validCopy(std::string_view copy);

// The public mode's registration budget: at most 20 registered attempts per
// 60-second window on the run's continuous clock.
class AttemptWindow {
 public:
  // How long to wait before the next attempt may run (zero: now); starts a
  // new window once 60 s have passed since the current one began.
  base::Duration Wait(base::ContinuousTime now);
  void Registered() { ++count_; }

 private:
  std::optional<base::ContinuousTime> start_;
  int count_ = 0;
};

}  // namespace cspbootstrap
