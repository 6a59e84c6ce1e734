// The controller side of the password bootstrap, for tests: what the link
// tool or the phone does with a temporary password and a computer ID.
//
// It reads the companion's offer and checks it (version-2 profile, the
// "bootstrap" category, its binding equal to the one the controller computes
// from the realm, the computer ID and the route handle), sends its
// "client-hello" (its "qs-link" or "qs-mobile" release and KE1 from the
// Argon2id OPAQUE client over the handshake binding), checks the KE2, sends
// KE3 (or, in the wrong-password mode, what a guessing client would have to
// send), opens the controller side of the channel and then exchanges
// "bootstrap" frames: the request ("connection_info", "registry_setup",
// "lan_join", "lan_registry_setup") and the registry prepare / authorize /
// cancel frames.
//
// Transports: a framedrelay controller dial through the relay
// (DialBootstrapController), or a TCP stream to a LAN listener after the
// bootstrap byte 0xF0 (DirectBootstrapConnection), or any stream wrapped as a
// direct framed connection (a socketpair end in tests).
//
// One task drives a client. Reused by every test that needs a bootstrapped
// controller; extend it rather than writing another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/e2ee/channel.h"
#include "companion/e2ee/offer.h"
#include "companion/framedrelay/connection.h"

namespace testkit {

inline constexpr std::uint8_t kBootstrapByte = 0xF0;

struct BootstrapClientOptions {
  std::string realm;        // the relay address, or cspbootstrap::kLanRealm
  std::string computerID;   // nine digits
  std::string routeHandle;  // the route the companion registered
  std::string locator;      // the offer's expected "locator" ("" to skip the check)
  std::string password;
  std::string productRelease;  // base64url of the controller's release envelope
  bool guessPassword = false;  // send a guessed KE3 (a wrong password that still finishes)
  base::WallClock* wall = &base::SystemWallClock();
  base::ContinuousClock* continuous = &base::SystemContinuousClock();
};

inline const base::FixedError ErrBootstrapOffer{"bootstrap offer rejected by controller"};

class BootstrapClient {
 public:
  // Runs the handshake up to an open channel. Errors: the connection's, the
  // offer's checks (ErrBootstrapOffer), the OPAQUE client's (a KE2 the
  // password does not open).
  static base::Result<std::unique_ptr<BootstrapClient>> Handshake(
      const base::Context& ctx, std::unique_ptr<framedrelay::Connection> conn,
      BootstrapClientOptions options);

  // The steps of Handshake one at a time, for tests that stop in between.
  static base::Result<std::unique_ptr<BootstrapClient>> ReadOffer(
      const base::Context& ctx, std::unique_ptr<framedrelay::Connection> conn,
      BootstrapClientOptions options);
  base::Error SendHello(const base::Context& ctx);
  base::Error Finish(const base::Context& ctx);

  const e2ee::Offer& offer() const { return offer_; }

  // Seals `plaintext` in category "bootstrap" and writes it. Deadline 0: the
  // offer's "expires_at_unix_ms".
  base::Error Send(const base::Context& ctx, std::string_view requestID, std::string_view plaintext,
                   std::int64_t deadlineUnixMS = 0);

  struct Answer {
    e2ee::RoutingMetadata metadata;
    std::string plaintext;
  };
  // Reads and opens the next secure frame.
  base::Result<Answer> Read(const base::Context& ctx);

  framedrelay::Connection& connection() { return *conn_; }
  // After "lan_join": the raw stream that continues the connection.
  base::Result<std::unique_ptr<cspcarrier::Conn>> TakeStream() { return conn_->TakeDirectStream(); }

  ~BootstrapClient();

 private:
  BootstrapClient() = default;
  struct Opaque;

  BootstrapClientOptions options_;
  std::unique_ptr<framedrelay::Connection> conn_;
  e2ee::Offer offer_;
  std::unique_ptr<Opaque> opaque_;
  std::unique_ptr<e2ee::Channel> channel_;
};

// A controller dial of the bootstrap route (with the locator when given).
// With the controller's own product admission the relay must answer with its
// product acknowledgement; without one, with "OK".
base::Result<std::unique_ptr<framedrelay::Connection>> DialBootstrapController(
    const base::Context& ctx, std::string_view relayAddress, std::string_view routeHandle,
    std::string_view locator = {}, const cspproductadmission::Admission* admission = nullptr);

// Writes the bootstrap byte on `stream` and wraps it as a direct framed
// connection.
base::Result<std::unique_ptr<framedrelay::Connection>> DirectBootstrapConnection(
    std::unique_ptr<cspcarrier::Conn> stream);

// The companion's binding from the identity object a "lan_join" answers with
// ({"companion": {...}, "utc_unix_ms", "utc_reference_expires_ms"}), as a
// controller reads it before its Join. Errors: cspwire::ErrJSONObjectRequired
// for another shape, the binding's own checks (cspidentity::ErrBinding...).
base::Result<cspidentity::Binding> CompanionOfIdentityObject(std::string_view plaintext);

// Two connected stream ends (a socketpair) as carrier connections.
std::pair<std::unique_ptr<cspcarrier::Conn>, std::unique_ptr<cspcarrier::Conn>> ConnPair();

}  // namespace testkit
