// The target initialization exchange: the first three records of the first
// application channel of a customer session, on the committed login secure
// channel, before any application frame.
//
//   target -> controller  "target_commit"  the signed target commit (registered)
//                                          or the installation target
//                                          initialization document
//   controller -> target  "active_lease"   the first runtime lease, as text
//   target -> controller  "active_ack"     SHA-256 of the lease bytes as received
//
// Each packet is the deterministic CBOR map {1: domain, 2: phase, 3: body},
// sealed as one login secure record and written as one frame 0x36, so the
// secure channel's sequences advance by one per packet and the application
// records continue them. Limits:
//
//   variant       domain label                                    body / largest record
//   registered    "Telvora customer runtime application           1..4096 / 4600
//                 initialization v1"
//   installation  "Telvora installation runtime application       target_commit 16384 / 16896
//                 initialization v1"                               active_lease 4096 / 4608
//                                                                  active_ack 32 / 544
//
// A received record above its limit is refused before it is opened. The whole
// exchange has 60 seconds: when they pass, the connection is closed (which
// ends a blocked read or write). Every failure is ErrProofRejected, nothing
// more reaches the caller or the peer, and once the deadline is set any
// failure closes the secure channel and the connection. After success the
// connection has no deadline and both stay open for the application protocol.
//
// Runs on the task that serves the new channel; the timeout's close runs on a
// worker and initializeChannel returns only after it was withdrawn or ended.
//
//   auto err = InitializeTarget(ctx, conn, channel, envelope,
//       [&](const base::Context& c, std::string_view lease) { return activate(c, lease); });
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "companion/cspcarrier/conn.h"
#include "companion/csplogin/secure_channel.h"
#include "companion/cspwire/cbor.h"

namespace cspcustomeraccess {

inline constexpr std::string_view kInitializationDomain =
    "Telvora customer runtime application initialization v1";
inline constexpr std::string_view kInstallationInitializationDomain =
    "Telvora installation runtime application initialization v1";
inline constexpr std::string_view kPhaseTargetCommit = "target_commit";
inline constexpr std::string_view kPhaseActiveLease = "active_lease";
inline constexpr std::string_view kPhaseActiveAck = "active_ack";

inline constexpr base::Duration kInitializationLimit = std::chrono::seconds(60);
inline constexpr std::size_t kMaxInitializationBody = 4096;
inline constexpr std::size_t kMaxInitializationRecord = 4600;
// Installation: a received record may exceed its phase's body limit by this.
inline constexpr std::size_t kInstallationRecordAllowance = 512;

// The lease as received; an error refuses it (and is not passed on).
using ActivationFunc = std::function<base::Error(const base::Context&, std::string_view lease)>;

// The registered-customer exchange. ErrProofRejected.
base::Error InitializeTarget(const base::Context& parent, cspcarrier::Conn* conn,
                             csplogin::SecureChannel* channel, std::string_view targetCommit,
                             const ActivationFunc& activate);

// The installation exchange: the first body is the installation target
// initialization document of `envelope` and `grant`. ErrProofRejected.
base::Error InitializeInstallationTarget(const base::Context& parent, cspcarrier::Conn* conn,
                                         csplogin::SecureChannel* channel,
                                         std::string_view envelope, const ActivationFunc& activate,
                                         std::string_view grant);

// ---- Internal ------------------------------------------------------------------

struct initializationPacket {
  std::string Domain;
  std::string Phase;
  base::NullableBytes Body;

  static constexpr auto CborFields() {
    using P = initializationPacket;
    return cspwire::CborRecord(cspwire::Field<&P::Domain>(1), cspwire::Field<&P::Phase>(2),
                               cspwire::Field<&P::Body>(3));
  }
};

using ExchangeFunc = std::function<base::Error(const base::Context&)>;

// The channel procedure shared by both variants, with the limit given.
base::Error initializeChannel(const base::Context& parent, cspcarrier::Conn* conn,
                              csplogin::SecureChannel* channel, const ExchangeFunc& exchange,
                              base::Duration limit = kInitializationLimit);

// The deterministic encoding of one packet (no limits checked).
base::Result<base::Bytes> encodeInitializationPacket(std::string_view domain,
                                                     std::string_view phase, base::ByteView body);

// The strict reading of one opened packet: its body, when the domain and the
// phase are the expected ones and the body is 1 to `bodyLimit` bytes.
// ErrProofRejected; whatever was decoded is wiped on a refusal.
base::Result<base::SecretBytes> decodeInitializationPacket(base::ByteView plaintext,
                                                           std::string_view domain,
                                                           std::string_view phase,
                                                           std::size_t bodyLimit);

base::Error sendInitialization(base::Writer* w, csplogin::SecureChannel* channel,
                               std::string_view phase, base::ByteView body);
base::Result<base::SecretBytes> readInitialization(base::Reader* r,
                                                   csplogin::SecureChannel* channel,
                                                   std::string_view phase);
base::Error sendInstallationInitialization(base::Writer* w, csplogin::SecureChannel* channel,
                                           std::string_view phase, base::ByteView body);
base::Result<base::SecretBytes> readInstallationInitialization(base::Reader* r,
                                                               csplogin::SecureChannel* channel,
                                                               std::string_view phase);

// The two exchanges with the limit given.
base::Error initializeTarget(const base::Context& parent, cspcarrier::Conn* conn,
                             csplogin::SecureChannel* channel, std::string_view targetCommit,
                             const ActivationFunc& activate, base::Duration limit);
base::Error initializeInstallationTarget(const base::Context& parent, cspcarrier::Conn* conn,
                                         csplogin::SecureChannel* channel,
                                         std::string_view envelope, const ActivationFunc& activate,
                                         std::string_view grant, base::Duration limit);

}  // namespace cspcustomeraccess
