// Installation runtime documents: the reservation and lease chain of a
// controller's installation identity (no account), and the
// InstallationVerifier that checks them.
//
// Documents: compact EdDSA JWS with exactly 18 claims.
//   reservation  typ "telvora-installation-runtime-reservation+jwt", aud
//                "telvora.installation-reservation.v1", sequence 0, at most 120 s;
//   lease        typ "telvora-installation-runtime-lease+jwt", aud
//                "telvora.installation-runtime.v1", sequence >= 1, at most 60 s.
// Both must be valid at both registry time bounds; the local lifetime is
// exp - U from the anchor reading, as for registered documents (verifier.h).
//
// Verifier states:
//   join-side (NewInstallationAdmissionVerifier): created -> reservation
//     stored (first VerifyReservation; the same token returns it, another is
//     refused) -> active verifier handed out (ActivateReservation, once).
//   active: no lease -> latest lease -> each accepted renewal replaces it. A
//     renewal must not lower sequence, policy revision or iat; one sequence
//     names one document; rights change only with a new policy revision.
//   terminal (sticky, either role): a reservation or lease found run out, or
//     a renewal verified after its predecessor ran out. Every proof of a
//     terminal verifier then reports ErrLeaseEnded.
// The continuous-clock reader is shared by a join-side verifier and its active
// verifier: a failed or backward reading makes both fail for good.
//
// Locking: a verifier's mu_ before its clock's lock, each held only briefly;
// the remaining-lifetime check takes them one after the other, never both.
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
#include "companion/cspcustomeraccess/verifier.h"
#include "companion/cspidentity/account_authority.h"
#include "mediaworker/continuous/clock.h"

namespace cspcustomeraccess {

inline constexpr std::string_view kInstallationReservationType =
    "telvora-installation-runtime-reservation+jwt";
inline constexpr std::string_view kInstallationReservationAudience =
    "telvora.installation-reservation.v1";
inline constexpr std::string_view kInstallationLeaseType = "telvora-installation-runtime-lease+jwt";
inline constexpr std::string_view kInstallationLeaseAudience = "telvora.installation-runtime.v1";
inline constexpr std::string_view kInstallationSessionLabel = "Telvora installation session v1";
inline constexpr std::uint64_t kMaxExpSeconds = 9223372036854775;

// The deterministic CBOR array [label, installationKeySHA256,
// SHA-256(controllerKey), SHA-256(targetKey), registryScope, joinIntent,
// startNonce] (238 bytes) that the installation session binding digest hashes.
base::Result<base::Bytes> installationSessionBindingInput(
    const Digest& installationKeySHA256, const Digest& controllerKey, const Digest& targetKey,
    const Digest& registryScope, const Digest& joinIntent, const Digest& startNonce);
// SHA-256 of that array. ErrProofRejected when any value is all zero.
base::Result<Digest> InstallationSessionBindingDigest(
    const Digest& installationKeySHA256, const Digest& controllerKey, const Digest& targetKey,
    const Digest& registryScope, const Digest& joinIntent, const Digest& startNonce);

struct InstallationBinding {
  Digest InstallationKeySHA256{};
  Digest ControllerKeySHA256{};
  Digest TargetKeySHA256{};
  Digest RegistryScopeSHA256{};
  Digest SessionBindingSHA256{};
  Digest StartNonce{};

  // ErrProofRejected when any value is all zero.
  base::Error Validate() const;
  // ErrProofRejected unless the binding matches what the Join observed: the
  // key digests of the observed keys, the observed scope, and the session
  // binding digest over the observed values with this installation key digest
  // and start nonce.
  base::Error RequireObservedAdmission(const AdmissionBinding& observed) const;
  std::string String() const { return "installation runtime binding [redacted]"; }
  friend bool operator==(const InstallationBinding&, const InstallationBinding&) = default;
};
void PrintTo(const InstallationBinding& b, std::ostream* os);

// The continuous-clock reader one join-side verifier shares with its active
// verifier.
class installationClock {
 public:
  explicit installationClock(std::shared_ptr<continuous::Clock> clock) : clock_(std::move(clock)) {}
  // ErrClockUnavailable for a failed, negative or backward reading, and for
  // every reading after one.
  base::Result<base::Duration> Now();

 private:
  std::mutex mu_;
  std::shared_ptr<continuous::Clock> clock_;
  base::Duration last_{0};  // guarded by mu_
  bool invalid_ = false;    // guarded by mu_
};

class InstallationVerifier;

// The verified content of a reservation or lease.
struct installationProof {
  std::shared_ptr<InstallationVerifier> source;
  InstallationBinding binding;
  std::string leaseID;
  std::uint64_t generation = 0, sequence = 0, revision = 0;
  std::uint64_t issuedAt = 0, expiresAt = 0;
  Digest digest{};
  rightsClaims rights;
  base::Duration anchor{0};
  base::Duration duration{0};

  // The time left: ErrLeaseEnded once the window is over or the source
  // terminal, the clock's error, ErrProofRejected without a source.
  base::Result<base::Duration> remaining() const;
};

class InstallationReservedPolicy {
 public:
  InstallationReservedPolicy() = default;

  base::Error RequireCurrent() const;
  Digest SHA256() const { return proof_.digest; }
  base::Result<InstallationBinding> Binding() const;
  // Narrows only the agent right: "view" and "interactive" with either flag,
  // "none" only with the agent requested and granted. ErrProofRejected.
  base::Result<std::tuple<bool, std::string>> Constrain(bool agent, std::string_view media) const;
  base::Result<std::shared_ptr<InstallationVerifier>> ActiveVerifier() const;
  base::Result<cspcustomeraccess::ReleaseReference> ReleaseReference() const;

  // The target commit payload and signing message (target_commit.h), with
  // currency checked before, during and after building it.
  base::Result<std::tuple<std::string, base::Bytes>> TargetCommitMessage(
      bool agent, std::string_view media, const TimeBounds& bounds, base::Duration backdate,
      const Digest& nativeBinding) const;
  base::Result<TargetCommitPayload> VerifyTargetCommit(std::string_view envelope,
                                                       const TimeBounds& bounds) const;

  const installationProof& proof() const { return proof_; }
  const std::string& compact() const { return compact_; }

  std::string String() const { return "installation reservation [redacted]"; }

 private:
  friend class InstallationVerifier;
  installationProof proof_;
  std::string compact_;
};
void PrintTo(const InstallationReservedPolicy& p, std::ostream* os);

class VerifiedInstallationLease {
 public:
  VerifiedInstallationLease() = default;

  base::Error RequireCurrent() const;
  base::Result<base::Duration> Remaining() const { return proof_.remaining(); }
  std::uint64_t Sequence() const { return proof_.sequence; }
  Digest SHA256() const { return proof_.digest; }
  base::Result<cspcustomeraccess::ReleaseReference> ReleaseReference() const;
  base::Result<cspcustomeraccess::MediaLimits> MediaLimits() const;

  const installationProof& proof() const { return proof_; }
  std::string String() const { return "installation lease [redacted]"; }

 private:
  friend class InstallationVerifier;
  installationProof proof_;
};
void PrintTo(const VerifiedInstallationLease& l, std::ostream* os);

class InstallationVerifier final : public runtimeLifetimeSource,
                                   public std::enable_shared_from_this<InstallationVerifier> {
 public:
  InstallationVerifier(const InstallationVerifier&) = delete;
  InstallationVerifier& operator=(const InstallationVerifier&) = delete;

  // The one reservation of this join. Errors: ErrProofRejected,
  // ErrLeaseEnded (the reservation ran out: the verifier becomes terminal),
  // ErrClockUnavailable.
  base::Result<InstallationReservedPolicy> VerifyReservation(std::string_view token,
                                                             const TimeBounds& bounds);
  base::Result<std::shared_ptr<InstallationVerifier>> ActivateReservation(
      const InstallationReservedPolicy& policy);
  // The first lease and each renewal, on the active verifier.
  base::Result<VerifiedInstallationLease> Verify(std::string_view token, const TimeBounds& bounds);

  // runtimeLifetimeSource, for the owner of an installation lease. claimOwner
  // succeeds once, for the latest lease of an active verifier while it is
  // current; a claim after its end makes the verifier terminal
  // (ErrLeaseEnded).
  base::Error claimOwner(const Digest& leaseDigest) override;
  Digest controllerKeySHA256() const override { return binding_.ControllerKeySHA256; }
  base::Result<base::Duration> now() override;

  std::string String() const { return "installation verifier [redacted]"; }

 private:
  friend base::Result<VerifiedLease> ownerLease(const VerifiedInstallationLease& lease);
  friend class InstallationReservedPolicy;
  friend class InstallationVerifierTestPeer;
  friend struct installationProof;
  friend base::Result<std::shared_ptr<InstallationVerifier>> newInstallationAdmissionVerifier(
      const cspidentity::AccountVerificationPolicy&, const AdmissionBinding&,
      std::shared_ptr<continuous::Clock>);
  InstallationVerifier() = default;

  base::Result<installationProof> verify(std::string_view token, const TimeBounds& bounds,
                                         bool lease);

  mutable std::mutex mu_;
  cspidentity::AccountVerificationPolicy policy_;
  std::shared_ptr<installationClock> clock_;
  InstallationBinding binding_;
  std::optional<AdmissionBinding> observed_;
  bool active_ = false;
  bool activeTaken_ = false;                               // guarded by mu_
  bool terminal_ = false;                                  // guarded by mu_
  bool ownerUsed_ = false;                                 // guarded by mu_
  std::optional<InstallationReservedPolicy> reservation_;  // guarded by mu_
  std::optional<VerifiedInstallationLease> latest_;        // guarded by mu_
  std::string leaseID_;
  std::uint64_t generation_ = 0;
};
void PrintTo(const InstallationVerifier& v, std::ostream* os);

// The registered form of an installation lease, with the verifier as its
// source, for an owner. The proof's own lifetime error; ErrProofRejected
// unless the verifier is active and the lease is one of its chain (sequence
// above 0, the verifier's binding, lease ID and generation).
base::Result<VerifiedLease> ownerLease(const VerifiedInstallationLease& lease);

// A join-side verifier on the system continuous clock. Errors:
// ErrClockUnavailable, ErrProofRejected (an all-zero observed value).
base::Result<std::shared_ptr<InstallationVerifier>> NewInstallationAdmissionVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const AdmissionBinding& observed);
// The same on a given clock.
base::Result<std::shared_ptr<InstallationVerifier>> newInstallationAdmissionVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const AdmissionBinding& observed,
    std::shared_ptr<continuous::Clock> clock);

// ---- The installation target initialization document ------------------------------

inline constexpr std::size_t kMaxTargetServiceGrantBytes = 8192;
inline constexpr std::size_t kMaxInstallationInitializationBytes = 16384;

// {"version":1,"target_commit":<envelope object>,"target_service_grant":<grant>}.
struct installationTargetInitialization {
  std::uint64_t Version = 0;
  cspwire::JSONRaw TargetCommit;
  std::string TargetServiceGrant;

  static constexpr auto JSONFields() {
    using D = installationTargetInitialization;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&D::Version>("version"),
                                JSONMember<&D::TargetCommit>("target_commit"),
                                JSONMember<&D::TargetServiceGrant>("target_service_grant"));
  }
  std::string String() const { return "installation target initialization [redacted]"; }
};
void PrintTo(const installationTargetInitialization& d, std::ostream* os);

// Version 1, a grant of 1 to 8192 bytes and a commit that is an object of at
// most 4096 bytes with exactly the four envelope members, version 1 and
// non-empty payload, key and signature (contents not examined here).
bool validInstallationTargetInitialization(const installationTargetInitialization& document);
// The document for an envelope and a grant, at most 16384 bytes.
// ErrProofRejected.
base::Result<std::string> encodeInstallationTargetInitialization(std::string_view envelope,
                                                                 std::string_view grant);
// The strict reading of a received document. ErrProofRejected.
base::Result<installationTargetInitialization> decodeInstallationTargetInitialization(
    std::string_view text);

}  // namespace cspcustomeraccess
