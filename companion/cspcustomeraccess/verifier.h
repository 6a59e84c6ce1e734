// Registered customer runtime documents: the session reservation and the
// runtime leases of an account principal, and the single-use Verifier that
// checks them.
//
// Documents: compact EdDSA JWS of the account service with exactly 20 claims.
//   reservation  typ "telvora-runtime-reservation+jwt", aud
//                "telvora.session-reservation.v1", sequence 0, at most 120 s;
//   lease        typ "telvora-runtime-lease+jwt", aud "telvora.session-runtime.v1",
//                sequence >= 1, at most 60 s.
// Each must be valid at both registry time bounds: "iat" (= "nbf") at most L,
// "exp" after U. Its local lifetime is exp - U, counted on the continuous
// clock from the reading taken when verification began (the anchor).
//
// Verifier roles and states:
//   admission verifier (NewAdmissionVerifier): Fresh -> Reserved (first
//     VerifyReservation; the same token again returns the stored policy with
//     its first anchor, any other is refused) -> Activated (ActivateReservation,
//     once). Leases presented to it are refused.
//   active verifier (ActivateReservation): bound to the reservation's complete
//     binding, lease ID and generation; verifies the first lease and every
//     renewal. Its first owner's claimOwner succeeds, later ones fail.
// A failed or backward clock reading makes a verifier invalid for good:
// every reading then fails with ErrClockUnavailable.
//
// Locking: mu_ guards the mutable state and is held only for a clock reading,
// claimOwner, the store-or-compare step of VerifyReservation and the
// check-and-set step of ActiveVerifier; document checks run without it.
// ReservedPolicy and VerifiedLease are values; their currency is computed
// afresh from their verifier's clock on every call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "companion/cspcustomeraccess/customer_access.h"
#include "companion/cspcustomeraccess/target_commit.h"
#include "companion/cspidentity/account_authority.h"
#include "mediaworker/continuous/clock.h"

namespace cspcustomeraccess {

inline constexpr std::string_view kReservationType = "telvora-runtime-reservation+jwt";
inline constexpr std::string_view kReservationAudience = "telvora.session-reservation.v1";
inline constexpr std::string_view kLeaseType = "telvora-runtime-lease+jwt";
inline constexpr std::string_view kLeaseAudience = "telvora.session-runtime.v1";
inline constexpr std::uint64_t kReservationLifetimeSeconds = 120;
inline constexpr std::uint64_t kLeaseLifetimeSeconds = 60;
inline constexpr std::size_t kMaxClaimsBytes = 4096;
inline constexpr std::size_t kMaxClaimSectionBytes = 512;

// The principal issuer rule: 1 to 512 characters of an "https" URL with a
// non-empty host (a name of letters, digits, "-", ".", "_", "~" and
// sub-delimiters, or a bracketed IPv6 address) and an optional port of
// digits (a bare ":" prints back as it is),
// an optional path of URL path characters and valid percent escapes, and
// nothing that a URL parser would not print back exactly: no user
// information, query (not even a lone "?"), fragment or opaque form, no
// white space, backslash or control characters, and no trailing "/".
bool issuerValid(std::string_view issuer);

// SHA-256 of the 164 bytes
//   "Telvora customer runtime session v1" 0x00 ‖ joinIntent ‖ SHA-256(controllerKey)
//   ‖ SHA-256(targetKey) ‖ registryScope.
// ErrProofRejected when any argument is all zero.
base::Result<Digest> SessionBindingDigest(const Digest& joinIntent, const Digest& controllerKey,
                                          const Digest& targetKey, const Digest& registryScope);
// The 164 bytes that SessionBindingDigest hashes (no zero check).
base::Bytes sessionBindingInput(const Digest& joinIntent, const Digest& controllerKey,
                                const Digest& targetKey, const Digest& registryScope);

// What a verifier expects a document to be bound to.
struct Binding {
  std::string PrincipalIssuer;
  std::string Subject;
  std::string ContextKind;  // "private" or "company"
  std::string ContextID;
  Digest ControllerKeySHA256{};
  Digest TargetKeySHA256{};
  Digest RegistryScopeSHA256{};
  Digest SessionBindingSHA256{};
  std::uint64_t UserEpoch = 0;
  std::uint64_t CompanyEpoch = 0;

  // ErrProofRejected unless the issuer passes issuerValid, subject and context
  // ID are lower-case UUIDs, no digest is all zero, both epochs are at most
  // 2^63 - 1, and the context is "company", or "private" with ContextID ==
  // Subject and CompanyEpoch 0.
  base::Error Validate() const;
  std::string String() const { return "customer runtime binding [redacted]"; }
  friend bool operator==(const Binding&, const Binding&) = default;
};
void PrintTo(const Binding& b, std::ostream* os);

// How a holder of a verified lease reaches the verifier that issued it.
class runtimeLifetimeSource {
 public:
  virtual ~runtimeLifetimeSource() = default;
  // Succeeds once per source; the digest names the lease being claimed.
  virtual base::Error claimOwner(const Digest& leaseDigest) = 0;
  virtual Digest controllerKeySHA256() const = 0;
  // A monotonic reading (duration since the clock's origin) or the clock's
  // failure.
  virtual base::Result<base::Duration> now() = 0;
};

class Verifier;
class VerifiedInstallationLease;
class VerifiedLease;
base::Result<VerifiedLease> ownerLease(const VerifiedInstallationLease& lease);

// A checked reservation or lease.
class VerifiedLease {
 public:
  VerifiedLease() = default;

  // ErrLeaseEnded once its local lifetime has run out, ErrClockUnavailable for
  // a failed clock, ErrProofRejected for an empty lease.
  base::Error RequireCurrent() const;
  base::Result<base::Duration> Remaining() const;
  std::uint64_t Sequence() const { return sequence_; }
  Digest SHA256() const { return digest_; }
  // {true, bitrate, files} while current; all false and zero with the error.
  base::Result<cspcustomeraccess::MediaLimits> MediaLimits() const;
  base::Result<cspcustomeraccess::ReleaseReference> ReleaseReference() const;

  const std::shared_ptr<runtimeLifetimeSource>& source() const { return source_; }
  const std::string& leaseID() const { return leaseID_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t policyRevision() const { return policyRevision_; }
  std::uint64_t issuedAt() const { return issuedAt_; }
  std::uint64_t expiresAt() const { return expiresAt_; }
  const rightsClaims& rights() const { return rights_; }
  base::Duration anchor() const { return anchor_; }
  base::Duration duration() const { return duration_; }

  std::string String() const { return "customer runtime lease [redacted]"; }

 private:
  friend class Verifier;
  friend class ReservedPolicy;
  friend class VerifiedLeaseTestPeer;
  friend base::Result<VerifiedLease> ownerLease(const VerifiedInstallationLease& lease);
  base::Result<base::Duration> remaining() const;

  std::shared_ptr<runtimeLifetimeSource> source_;
  std::string leaseID_;
  std::uint64_t generation_ = 0, sequence_ = 0, policyRevision_ = 0;
  std::uint64_t issuedAt_ = 0, expiresAt_ = 0;
  Digest digest_{};
  rightsClaims rights_;
  base::Duration anchor_{0};
  base::Duration duration_{0};
};
void PrintTo(const VerifiedLease& l, std::ostream* os);

// A verified reservation.
class ReservedPolicy {
 public:
  ReservedPolicy() = default;

  // ErrLeaseEnded once the reservation's local lifetime has run out,
  // ErrClockUnavailable for a failed clock, ErrProofRejected for a policy
  // that its verifier did not issue.
  base::Error RequireCurrent() const;
  // Narrows a requested session (agent use, media "none", "view" or
  // "interactive") to what the reservation allows; never widens it. "view"
  // and "interactive" stay, agent use becomes requested && rights.Agent;
  // "none" is allowed only with agent use requested and granted. Any
  // failure, a stale reservation included, is ErrProofRejected.
  base::Result<std::tuple<bool, std::string>> Constrain(bool agent, std::string_view media) const;
  base::Result<cspcustomeraccess::Binding> Binding() const;
  // SHA-256 of the token text (no currency check).
  Digest SHA256() const;
  // The active verifier for this reservation's leases, handed out once.
  base::Result<std::shared_ptr<Verifier>> ActiveVerifier() const;
  base::Result<cspcustomeraccess::ReleaseReference> ReleaseReference() const;

  // The target commit payload and its 74-byte signing message (target_commit.h).
  base::Result<std::tuple<std::string, base::Bytes>> TargetCommitMessage(
      bool agent, std::string_view media, const TimeBounds& bounds, base::Duration backdate,
      const Digest& nativeBinding) const;
  // The check a holder of this reservation applies to a received envelope.
  // Every refusal is ErrProofRejected.
  base::Result<TargetCommitPayload> VerifyTargetCommit(std::string_view envelope,
                                                       const TimeBounds& bounds) const;

  const VerifiedLease& proof() const { return proof_; }
  const cspcustomeraccess::Binding& binding() const { return binding_; }
  const std::string& compact() const { return compact_; }
  const std::shared_ptr<Verifier>& source() const { return source_; }

  std::string String() const { return "customer reserved policy [redacted]"; }

 private:
  friend class Verifier;
  std::shared_ptr<Verifier> source_;
  VerifiedLease proof_;
  cspcustomeraccess::Binding binding_;
  std::string compact_;
};
void PrintTo(const ReservedPolicy& p, std::ostream* os);

class Verifier final : public runtimeLifetimeSource, public std::enable_shared_from_this<Verifier> {
 public:
  enum class Phase { Reservation, Lease };

  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // The reservation of this Join. Same token again: the stored policy
  // unchanged. Errors: ErrProofRejected (any failed check, another token, an
  // activated or claimed verifier, an active verifier), ErrClockUnavailable.
  base::Result<ReservedPolicy> VerifyReservation(std::string_view token, const TimeBounds& bounds);
  // Hands out the active verifier once, for a policy this verifier issued.
  base::Result<std::shared_ptr<Verifier>> ActivateReservation(const ReservedPolicy& policy);
  // A lease on an active verifier.
  base::Result<VerifiedLease> Verify(std::string_view token, const TimeBounds& bounds);

  // runtimeLifetimeSource
  base::Error claimOwner(const Digest& leaseDigest) override;
  Digest controllerKeySHA256() const override { return binding_.ControllerKeySHA256; }
  base::Result<base::Duration> now() override;

  // The document check shared by both phases: the lease and the binding it
  // was checked against.
  base::Result<std::tuple<VerifiedLease, Binding>> verifyPhase(std::string_view token,
                                                               const TimeBounds& bounds,
                                                               Phase phase);

  bool admission() const { return admission_.has_value(); }

  std::string String() const { return "customer runtime verifier [redacted]"; }

 private:
  friend class ReservedPolicy;
  friend base::Result<std::shared_ptr<Verifier>> newAdmissionVerifier(
      const cspidentity::AccountVerificationPolicy&, const AdmissionBinding&,
      std::shared_ptr<continuous::Clock>);
  friend base::Result<std::shared_ptr<Verifier>> newVerifier(
      const cspidentity::AccountVerificationPolicy&, const Binding&,
      std::shared_ptr<continuous::Clock>);
  Verifier() = default;

  mutable std::mutex mu_;
  cspidentity::AccountVerificationPolicy policy_;
  Binding binding_;
  std::shared_ptr<continuous::Clock> clock_;
  base::Duration last_{0};                     // guarded by mu_
  bool clockInvalid_ = false;                  // guarded by mu_
  bool ownerUsed_ = false;                     // guarded by mu_
  std::optional<ReservedPolicy> reservation_;  // guarded by mu_
  bool activeTaken_ = false;                   // guarded by mu_
  std::string leaseID_;                        // set before an active verifier is shared
  std::uint64_t generation_ = 0;
  std::optional<AdmissionBinding> admission_;
};
void PrintTo(const Verifier& v, std::ostream* os);

// An admission verifier on the system continuous clock for one Join.
// Errors: ErrClockUnavailable (no clock or no first reading), ErrProofRejected
// (an all-zero admission value).
base::Result<std::shared_ptr<Verifier>> NewAdmissionVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const AdmissionBinding& admission);
// The same on a given clock.
base::Result<std::shared_ptr<Verifier>> newAdmissionVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const AdmissionBinding& admission,
    std::shared_ptr<continuous::Clock> clock);
// An active verifier for a complete binding on a given clock (no lease identity
// yet). Errors: ErrProofRejected (invalid binding, no clock), ErrClockUnavailable.
base::Result<std::shared_ptr<Verifier>> newVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const Binding& binding,
    std::shared_ptr<continuous::Clock> clock);

}  // namespace cspcustomeraccess
