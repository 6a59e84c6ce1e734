// The target commit: the companion's signed statement, made once on the first
// application channel, of which reservation it accepted, for which session
// binding and application channel (the native binding digest), and with which
// agent use and media.
//
//   payload   compact JSON, members in this order: "version" 1,
//             "reservation_sha256", "session_binding_sha256",
//             "native_binding_sha256" (unpadded base64url of 32 bytes each),
//             "agent_allowed", "media", "iat", "exp" (exp - iat <= 60 s, never
//             after the reservation's exp; iat = L - back-date).
//   message   "Telvora customer runtime target commit v1" 0x00 ‖ SHA-256(payload),
//             74 bytes, signed with plain Ed25519 by the companion's identity key.
//   envelope  {"version":1,"payload":..,"target_public_key":..,"signature":..},
//             at most 4096 bytes.
//
// The builders are ReservedPolicy::TargetCommitMessage (verifier.h) and
// InstallationReservedPolicy::TargetCommitMessage (installation.h); a commit
// that would state less than was requested is refused, never rewritten. The
// VerifyTargetCommit operations are the check a holder of the reservation
// applies to a received envelope. All are stateless values over the
// reservation's clock.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "companion/cspcustomeraccess/customer_access.h"
#include "companion/cspwire/json.h"

namespace cspcustomeraccess {

// 41 label bytes and the zero byte that belongs to them.
inline constexpr std::string_view kTargetCommitLabel{"Telvora customer runtime target commit v1\0",
                                                     42};
inline constexpr std::size_t kTargetCommitMessageBytes = 74;
inline constexpr std::size_t kMaxTargetCommitPayloadBytes = 2048;
inline constexpr std::size_t kMaxTargetCommitEnvelopeBytes = 4096;
inline constexpr std::uint64_t kTargetCommitLifetimeSeconds = 60;

struct TargetCommitPayload {
  std::uint64_t Version = 0;
  std::string ReservationSHA256;
  std::string SessionBindingSHA256;
  std::string NativeBindingSHA256;
  bool AgentAllowed = false;
  std::string Media;
  std::uint64_t IssuedAt = 0;
  std::uint64_t Expires = 0;

  static constexpr auto JSONFields() {
    using P = TargetCommitPayload;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&P::Version>("version"), JSONMember<&P::ReservationSHA256>("reservation_sha256"),
        JSONMember<&P::SessionBindingSHA256>("session_binding_sha256"),
        JSONMember<&P::NativeBindingSHA256>("native_binding_sha256"),
        JSONMember<&P::AgentAllowed>("agent_allowed"), JSONMember<&P::Media>("media"),
        JSONMember<&P::IssuedAt>("iat"), JSONMember<&P::Expires>("exp"));
  }
  // The compact JSON the companion writes.
  std::string Encode() const;
  std::string String() const { return "customer runtime target payload [redacted]"; }
  friend bool operator==(const TargetCommitPayload&, const TargetCommitPayload&) = default;
};
void PrintTo(const TargetCommitPayload& p, std::ostream* os);

struct TargetCommitEnvelope {
  std::uint64_t Version = 0;
  std::string Payload;
  std::string TargetPublicKey;
  std::string Signature;

  static constexpr auto JSONFields() {
    using E = TargetCommitEnvelope;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&E::Version>("version"),
                                JSONMember<&E::Payload>("payload"),
                                JSONMember<&E::TargetPublicKey>("target_public_key"),
                                JSONMember<&E::Signature>("signature"));
  }
  // The compact JSON the companion writes.
  std::string Encode() const;
  std::string String() const { return "customer runtime target proof [redacted]"; }
};
void PrintTo(const TargetCommitEnvelope& e, std::ostream* os);

// The 74-byte signing message of `payload`, the bytes exactly as carried.
base::Bytes TargetCommitSigningMessage(base::ByteView payload);

// The envelope text for a payload, the companion's public key and the
// signature over TargetCommitSigningMessage(payload).
std::string EncodeTargetCommitEnvelope(base::ByteView payload, base::ByteView targetPublicKey,
                                       base::ByteView signature);

}  // namespace cspcustomeraccess
