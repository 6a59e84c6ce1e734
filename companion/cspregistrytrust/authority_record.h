// The stored registry authority of one trust scope and audience.
//
// One vault record ("settings", schema 3) per scope + audience holds the
// highest authority ever accepted: root, manifest and bundle numbers with the
// digests that pin their content. A candidate is derived from verified
// registry authority material and compared with the stored record; only an
// advance replaces it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "companion/cspconnectioninfo/trust_scope.h"
#include "companion/cspidentity/checked_bundle.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspvault/store_types.h"
#include "companion/cspwire/cbor.h"

namespace cspregistrytrust {

inline constexpr std::string_view kAuthorityDomain =
    "Telvora scoped Registry authority high-water v3";
inline constexpr std::string_view kLegacyV1Label = "QS portable Registry trust high-water v1";
inline constexpr std::string_view kLegacyV2Label = "QS portable Registry authority high-water v2";
inline constexpr std::string_view kAuthorityPurpose = "settings";
inline constexpr std::uint64_t kAuthoritySchemaVersion = 3;
inline constexpr std::size_t kMaxBundleBytes = 4096;

inline const base::FixedError ErrVerifiedAuthority{"verified Registry authority rejected"};
inline const base::FixedError ErrAuthorityBinding{"Registry authority binding unavailable"};
inline const base::FixedError ErrConnectionFreshness{"connection freshness unavailable"};
inline const base::FixedError ErrTrustReset{"Registry authority trust reset required"};
inline const base::FixedError ErrRollback{"Registry authority rollback rejected"};
inline const base::FixedError ErrRootSubstitution{"Registry authority root substitution rejected"};
inline const base::FixedError ErrManifestSubstitution{
    "Registry authority manifest substitution rejected"};
inline const base::FixedError ErrBundleSubstitution{
    "Registry authority bundle substitution rejected"};
inline const base::FixedError ErrCASConflict{"Registry authority high-water CAS conflict"};
inline const base::FixedError ErrGateNotEvaluated{"Registry authority commit gate not evaluated"};
inline const base::FixedError ErrCurrentUnavailable{"current Registry authority unavailable"};
inline const base::FixedError ErrChangedDuringAuthorization{
    "Registry authority changed during authorization"};
inline const base::FixedError ErrAuthorityMetadata{"Registry authority metadata rejected"};
inline const base::FixedError ErrAuthorityRecord{"Registry authority record rejected"};
inline const base::FixedError ErrBundleRecord{"Registry trust bundle record rejected"};
inline const base::FixedError ErrBundleDigest{"Registry trust bundle digest rejected"};
inline const base::FixedError ErrAuthorityExpired{"Registry authority expired"};
inline const base::FixedError ErrBoundedUnavailable{
    "bounded Registry authority attempt unavailable"};
inline const base::FixedError ErrBoundedFailed{"bounded Registry authority attempt failed"};
inline const base::FixedError ErrChangedDuringBoundedAttempt{
    "Registry authority changed during bounded attempt"};
inline const base::FixedError ErrBundleEncoding{"Registry trust bundle encoding rejected"};

// A bundle held for checks at several times: its form checked once, then
// only its preferred key's window (cspidentity/checked_bundle.h).
using CheckedBundle = cspidentity::CheckedBundle;

// The record's CBOR map: keys 1 to 16, all always present.
struct AuthorityRecord {
  std::string Domain;
  std::string Audience;
  std::uint64_t RootEpoch = 0;
  base::NullableBytes RootKeyID;
  base::NullableBytes RootSHA256;
  std::uint64_t RootNotBeforeMS = 0;
  std::uint64_t RootNotAfterMS = 0;
  std::uint64_t ManifestRevision = 0;
  base::NullableBytes ManifestSHA256;
  std::uint64_t ManifestNotBeforeMS = 0;
  std::uint64_t ManifestExpiresAtMS = 0;
  std::uint64_t BundleRevision = 0;
  base::NullableBytes BundleSHA256;
  base::NullableBytes Bundle;
  std::uint64_t InstalledAtMS = 0;
  base::NullableBytes TrustScopeID;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = AuthorityRecord;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Audience>(2), Field<&R::RootEpoch>(3),
        Field<&R::RootKeyID>(4), Field<&R::RootSHA256>(5), Field<&R::RootNotBeforeMS>(6),
        Field<&R::RootNotAfterMS>(7), Field<&R::ManifestRevision>(8), Field<&R::ManifestSHA256>(9),
        Field<&R::ManifestNotBeforeMS>(10), Field<&R::ManifestExpiresAtMS>(11),
        Field<&R::BundleRevision>(12), Field<&R::BundleSHA256>(13), Field<&R::Bundle>(14),
        Field<&R::InstalledAtMS>(15), Field<&R::TrustScopeID>(16));
  }
};

// The five values every verified trust object yields through its accessors.
struct AuthorityMaterial {
  cspconnectioninfo::RegistryTrustScope Scope;
  cspconnectioninfo::ArtifactRootEntry Root;
  cspconnectioninfo::ServiceRoutingManifestBody Manifest;
  cspidentity::RegistryTrustBundle Bundle;
  cspconnectioninfo::FixedServiceEndpoint Endpoint;
};

template <typename Trust>
AuthorityMaterial MaterialOf(const Trust& trust) {
  return {trust.RegistryScope(), trust.Root(), trust.Manifest(), trust.RegistryBundle(),
          trust.RegistryEndpoint()};
}

// What a current-authority function yields: the candidate, a copy of the
// bundle and the validation time it was evaluated at.
struct Candidate {
  AuthorityRecord Record;
  cspidentity::RegistryTrustBundle Bundle;
  base::WallTime Now;
};

// The vault identifier of a scope's record, and the legacy identifiers that
// are only ever looked up.
cspvault::RecordID AuthorityRecordID(base::ByteView scopeID, std::string_view audience);
const cspvault::RecordID& LegacyV1RecordID();
cspvault::RecordID LegacyV2RecordID(std::string_view audience);

// The candidate record of verified material at now; every failure is
// ErrVerifiedAuthority.
base::Result<Candidate> AuthorityFromMaterial(base::WallTime now, const AuthorityMaterial& m);

// AuthorityFromMaterial in two steps, for a caller that evaluates the same
// material at several times: PrepareAuthority runs every check and derivation
// that does not depend on the time (the encodings, digests and the record
// without InstalledAtMS); CandidateAt adds the time checks (the root and
// manifest windows, the bundle at now) and InstalledAtMS. Every failure is
// ErrVerifiedAuthority, as there.
struct PreparedAuthority {
  AuthorityRecord Record;  // InstalledAtMS unset
  CheckedBundle Bundle;
};
base::Result<PreparedAuthority> PrepareAuthority(const AuthorityMaterial& m);
base::Result<Candidate> CandidateAt(base::WallTime now, const PreparedAuthority& p);
// CandidateAt's time checks alone, without making the candidate: an error
// (ErrVerifiedAuthority) exactly when CandidateAt fails.
base::Error RequirePreparedCurrentAt(base::WallTime now, const PreparedAuthority& p);

// ErrRollback or one of the substitution errors when `candidate` does not
// advance `stored`.
base::Error ValidateAuthorityAdvance(const AuthorityRecord& stored,
                                     const AuthorityRecord& candidate);

// Every field but InstalledAtMS equal.
bool SameAuthority(const AuthorityRecord& a, const AuthorityRecord& b);

struct DecodedAuthority {
  AuthorityRecord Record;
  CheckedBundle Bundle;
};

// A stored record of this scope and audience, without a time check.
base::Result<DecodedAuthority> DecodeAuthorityRecord(base::ByteView scopeID,
                                                     std::string_view audience,
                                                     const cspvault::LoadedRecord& loaded);
// The same, then current at now (ErrAuthorityExpired otherwise).
base::Result<DecodedAuthority> DecodeAuthority(base::WallTime now, base::ByteView scopeID,
                                               std::string_view audience,
                                               const cspvault::LoadedRecord& loaded);
// DecodeAuthority's check of a decoded record at now: ErrAuthorityExpired.
base::Error RequireDecodedCurrentAt(base::WallTime now, const DecodedAuthority& decoded);

// SHA-256 of the bundle's deterministic encoding (1 to 4096 bytes), the value
// a record's BundleSHA256 holds; ErrBundleEncoding otherwise.
base::Result<std::array<std::uint8_t, 32>> BundleDigest(const cspidentity::RegistryTrustBundle& b);

}  // namespace cspregistrytrust
