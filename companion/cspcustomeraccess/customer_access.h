// Package cspcustomeraccess: customer runtime access.
//
// A controller that works here for a customer presents documents the account
// service signed (compact EdDSA JWS, verified through
// cspidentity::VerifyAccountDocument): first a session reservation, carried in
// the Join, then a chain of runtime leases on the application channel. This
// package checks them against the authenticated registry time (a TimeBounds
// function: the true time lies between its lower bound L and upper bound U, and
// every document must be valid at both), keeps the single-use state of each
// check and builds the companion's signed target commit.
//
// Two variants:
//   registered    an account principal (verifier.h: Verifier, ReservedPolicy,
//                 VerifiedLease, Binding);
//   installation  an installation identity without an account
//                 (installation.h: InstallationVerifier, ...).
// pending_policy.h holds either kind between the Join and the first channel;
// target_commit.h builds and checks the target commit of both;
// initialization.h runs the initialization exchange on the first application
// channel; owner.h holds the channel's active lease and enforces its rights
// with the local session policy (local_session.h).
//
// Lifetimes are counted on the continuous clock from the moment a document was
// verified: a document verified with U = exp - 30 s lives 30 s locally. A clock
// that fails or steps back makes its verifier unusable for good.
//
// Every refusal is one of three fixed errors, never wrapped, with no detail:
//   ErrProofRejected      any failed check of a document, claim or argument;
//   ErrClockUnavailable   the continuous clock failed or stepped back;
//   ErrLeaseEnded         the local lifetime has run out.
//
// Usage sketch (registered):
//   auto admission = NewAdmissionVerifier(policy, {controller, target, scope, intent});
//   auto reserved = (*admission)->VerifyReservation(token, bounds);   // in the Join
//   PendingPolicy pending = RegisteredPendingPolicy(*reserved);
//   auto [payload, message] = *pending.TargetCommitMessage(agent, media, bounds, 3s, native);
//   auto active = (*admission)->ActivateReservation(*reserved);       // first channel
//   auto lease = (*active)->Verify(leaseToken, bounds);               // and each renewal
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace cspcustomeraccess {

inline const base::FixedError ErrProofRejected{"customer runtime proof rejected"};
inline const base::FixedError ErrClockUnavailable{"customer runtime clock unavailable"};
inline const base::FixedError ErrLeaseEnded{"customer runtime lease ended"};

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kMaxUnsigned63 = (std::uint64_t(1) << 63) - 1;

// The authenticated registry time: the true time lies in [lower, upper].
struct RegistryTimeBounds {
  base::WallTime lower;
  base::WallTime upper;
};
// Returns the current bounds or an error (which customer runtime access counts
// as a rejected proof, or as an unavailable clock where it issues a commit).
using TimeBounds = std::function<base::Result<RegistryTimeBounds>()>;

// A document's rights.
struct rightsClaims {
  std::uint64_t Bitrate = 0;  // kilobits per second
  bool Files = false;
  bool Agent = false;
  friend bool operator==(const rightsClaims&, const rightsClaims&) = default;
};

// A lease's media limits.
struct MediaLimits {
  bool Available = false;
  std::uint64_t MaxBitrateKbps = 0;
  bool FilesAllowed = false;
  friend bool operator==(const MediaLimits&, const MediaLimits&) = default;
};

// Names a verified reservation (Sequence 0) or lease.
struct ReleaseReference {
  std::string LeaseID;
  std::uint64_t Generation = 0;
  std::uint64_t Sequence = 0;
  Digest ControllerKeySHA256{};
  std::string String() const { return "runtime release reference [redacted]"; }
};
void PrintTo(const ReleaseReference& r, std::ostream* os);

// The companion-side facts a reservation must match (all observed in the Join).
struct AdmissionBinding {
  Digest ControllerKey{};  // the controller's Ed25519 identity key
  Digest TargetKey{};      // this companion's Ed25519 identity key
  Digest RegistryScope{};  // the registry scope digest of the connection's trust
  Digest JoinIntent{};     // SHA-256 of the Join intent frame
};

// True when `text` is the unpadded base64url of exactly `expected`.
bool base64urlOf(std::string_view text, base::ByteView expected);

// The 32 bytes of canonical unpadded base64url `text` (no padding, no line
// break, re-encoding gives the same text), or nullopt.
std::optional<Digest> decodeDigest32(std::string_view text);

// Unix seconds (rounded down) of a set wall time; nullopt for the zero time.
std::optional<std::int64_t> unixSeconds(base::WallTime t);

}  // namespace cspcustomeraccess
