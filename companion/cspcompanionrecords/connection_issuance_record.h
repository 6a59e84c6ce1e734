// The connection issuance record: the one durable record of the connection
// information this companion last handed out.
//
// The record keeps the signed envelope with the identifiers and lifetime it
// carries, the trust authority it was issued under, the process that owns it
// (with its continuous deadline and high-water mark, both readings of that
// process's boot of the continuous clock), its state and, once terminal, when
// and why it ended. It is stored as deterministic CBOR with every key always
// written: unset byte strings as null, unset texts as "", unset numbers as 0,
// the three nested maps with all their keys.
//
// States: "active_unpaired" (handed out, not yet used), "paired", the three
// stop states "stop_prepared", "stop_conflict", "stop_outcome_unknown", and
// "terminal". This system writes only "active_unpaired" and "terminal"; the
// others are read, validated and settled at start-up.
//
// Every function here is pure: values in, a value or one fixed error out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/connection_snapshot.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {

inline constexpr std::string_view kIssuanceRecordLabel =
    "QS Companion phone-free connection issuance record v1";
inline constexpr std::string_view kIssuanceDomain =
    "QS Companion phone-free connection issuance v1";
inline constexpr std::string_view kIssuanceStopRequestDomain = "QS Relay exact owner Stop v1";
inline constexpr std::string_view kIssuancePurpose = "connection_issuance";
inline constexpr std::uint64_t kIssuanceSchemaVersion = 2;
inline constexpr std::uint64_t kIssuanceMaxCounter = (std::uint64_t{1} << 63) - 1;
inline constexpr std::uint64_t kIssuanceMaxLifetimeMS = 300000;
inline constexpr std::uint64_t kIssuanceMaxWallRollbackMS = 120000;
// How far one process's wall readings may step back and still be taken as
// the latest one (the Registry time's upper bound tightens by at most the
// round trip of a refresh, which is limited to 3 s).
inline constexpr std::int64_t kIssuanceWallSettleMS = 3000;
inline constexpr std::size_t kIssuanceMaxEnvelopeBytes = 24576;
inline constexpr std::size_t kIssuanceMaxReasonBytes = 64;
inline constexpr std::size_t kIssuanceMaxStopRequestBytes = 8192;

inline constexpr std::string_view kIssuanceStateActiveUnpaired = "active_unpaired";
inline constexpr std::string_view kIssuanceStatePaired = "paired";
inline constexpr std::string_view kIssuanceStateStopPrepared = "stop_prepared";
inline constexpr std::string_view kIssuanceStateStopConflict = "stop_conflict";
inline constexpr std::string_view kIssuanceStateStopOutcomeUnknown = "stop_outcome_unknown";
inline constexpr std::string_view kIssuanceStateTerminal = "terminal";

inline const base::FixedError ErrIssuanceRecord{"Companion connection issuance record rejected"};
inline const base::FixedError ErrIssuanceAuthority{
    "Companion connection issuance authority rejected"};
inline const base::FixedError ErrIssuanceEnvelopeBinding{
    "Companion connection issuance envelope binding rejected"};
inline const base::FixedError ErrActiveIssuance{"active Companion connection issuance rejected"};
inline const base::FixedError ErrPairedIssuance{"paired Companion connection issuance rejected"};
inline const base::FixedError ErrStoppingIssuance{
    "stopping Companion connection issuance rejected"};
inline const base::FixedError ErrTerminalIssuance{
    "terminal Companion connection issuance rejected"};
inline const base::FixedError ErrTerminalMixedHistories{
    "terminal Companion connection issuance mixed histories"};
inline const base::FixedError ErrTerminalStopEvidence{
    "terminal Companion connection stop evidence rejected"};
inline const base::FixedError ErrTerminalPairedEvidence{
    "terminal Companion connection paired evidence rejected"};
inline const base::FixedError ErrIssuanceState{"Companion connection issuance state rejected"};
inline const base::FixedError ErrStopState{"Companion connection stop state rejected"};
inline const base::FixedError ErrTerminalStopState{
    "terminal Companion connection stop state rejected"};
inline const base::FixedError ErrStopBytes{"Companion connection stop bytes rejected"};
inline const base::FixedError ErrStopOwnerTuple{"Companion connection stop owner tuple rejected"};
inline const base::FixedError ErrPairedOwner{"Companion connection paired owner rejected"};
inline const base::FixedError ErrTerminalPairedOwner{
    "terminal Companion connection paired owner rejected"};
inline const base::FixedError ErrIssuanceProjection{
    "Companion connection issuance projection rejected"};
inline const base::FixedError ErrIssuanceEnvelope{
    "Companion connection issuance envelope rejected"};
inline const base::FixedError ErrIssuanceWallClock{
    "Companion connection issuance wall clock rejected"};
inline const base::FixedError ErrIssuanceWallRollback{
    "Companion connection issuance wall rollback rejected"};
inline const base::FixedError ErrIssuanceFreshness{
    "Companion connection issuance freshness rejected"};

// Key 18: the trust authority of the issuance. Byte fields are 32 bytes, not
// all zero; counters 1 to 2^63−1; ArtifactChannel "production" or "test".
struct connectionIssuanceAuthority {
  std::string Audience;  // 1 to 255 bytes
  std::uint64_t RootEpoch = 0;
  base::NullableBytes RootKeyID;
  base::NullableBytes RootSHA256;
  std::uint64_t ManifestRevision = 0;
  base::NullableBytes ManifestSHA256;
  std::uint64_t BundleRevision = 0;
  base::NullableBytes BundleSHA256;
  base::NullableBytes PreferredKeyID;
  base::NullableBytes RegistryEndpointID;
  base::NullableBytes RelayEndpointID;
  base::NullableBytes ArtifactUpdateSHA;
  base::NullableBytes ArtifactBuildID;
  std::string ArtifactChannel;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using A = connectionIssuanceAuthority;
    return cspwire::CborRecord(Field<&A::Audience>(1), Field<&A::RootEpoch>(2),
                               Field<&A::RootKeyID>(3), Field<&A::RootSHA256>(4),
                               Field<&A::ManifestRevision>(5), Field<&A::ManifestSHA256>(6),
                               Field<&A::BundleRevision>(7), Field<&A::BundleSHA256>(8),
                               Field<&A::PreferredKeyID>(9), Field<&A::RegistryEndpointID>(10),
                               Field<&A::RelayEndpointID>(11), Field<&A::ArtifactUpdateSHA>(12),
                               Field<&A::ArtifactBuildID>(13), Field<&A::ArtifactChannel>(14));
  }
  friend bool operator==(const connectionIssuanceAuthority&,
                         const connectionIssuanceAuthority&) = default;
};

// Key 19: evidence of a relay stop request; empty (every field unset or 0)
// unless the state calls for it.
struct connectionIssuanceStop {
  std::string Reason;                              // 1 to 64 bytes
  base::NullableBytes RequestID;                   // 32 bytes, not all zero
  base::NullableBytes IdempotencyKey;              // 32 bytes, not all zero
  base::NullableBytes RequestBytes;                // 1 to 8192 bytes: the canonical stop request
  base::NullableBytes RequestSHA256;               // SHA-256 of RequestBytes
  std::uint64_t RouteEffectGeneration = 0;         // the record's
  std::uint64_t ExpectedWholeStateGeneration = 0;  // not 0
  std::uint64_t PreparedFromRevision = 0;          // not 0, below the record's Revision

  bool empty() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = connectionIssuanceStop;
    return cspwire::CborRecord(Field<&S::Reason>(1), Field<&S::RequestID>(2),
                               Field<&S::IdempotencyKey>(3), Field<&S::RequestBytes>(4),
                               Field<&S::RequestSHA256>(5), Field<&S::RouteEffectGeneration>(6),
                               Field<&S::ExpectedWholeStateGeneration>(7),
                               Field<&S::PreparedFromRevision>(8));
  }
  friend bool operator==(const connectionIssuanceStop&, const connectionIssuanceStop&) = default;
};

// The CBOR map inside a stop's RequestBytes; every field must repeat the
// record's or the stop's value.
struct canonicalConnectionIssuanceStopRequest {
  std::string Domain;  // kIssuanceStopRequestDomain
  std::uint64_t Version = 0;
  std::string Audience;
  base::NullableBytes ConnectionInfoID;
  base::NullableBytes RouteHandle;
  std::uint64_t RouteEffectGeneration = 0;
  std::uint64_t ExpectedWholeStateGeneration = 0;
  base::NullableBytes RequestID;
  base::NullableBytes IdempotencyKey;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = canonicalConnectionIssuanceStopRequest;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Audience>(3),
                               Field<&R::ConnectionInfoID>(4), Field<&R::RouteHandle>(5),
                               Field<&R::RouteEffectGeneration>(6),
                               Field<&R::ExpectedWholeStateGeneration>(7), Field<&R::RequestID>(8),
                               Field<&R::IdempotencyKey>(9));
  }
};

// Key 20: the session that paired through this issuance; empty (every field
// unset or 0) unless the state calls for it.
struct connectionIssuancePairedOwner {
  base::NullableBytes ProcessBootID;  // the record's while "paired"
  base::NullableBytes StreamID;
  base::NullableBytes SessionID;
  base::NullableBytes AttachmentID;
  std::uint64_t AttachmentEpoch = 0;
  std::uint64_t OwnerEpoch = 0;  // the record's

  bool empty() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using P = connectionIssuancePairedOwner;
    return cspwire::CborRecord(Field<&P::ProcessBootID>(1), Field<&P::StreamID>(2),
                               Field<&P::SessionID>(3), Field<&P::AttachmentID>(4),
                               Field<&P::AttachmentEpoch>(5), Field<&P::OwnerEpoch>(6));
  }
  friend bool operator==(const connectionIssuancePairedOwner&,
                         const connectionIssuancePairedOwner&) = default;
};

// The record itself. Fields ending in MS are Unix milliseconds (UTC); the
// Continuous fields are readings in nanoseconds of the owning process's
// continuous clock.
struct connectionIssuanceRecord {
  std::string Domain;          // kIssuanceDomain
  std::uint64_t Version = 0;   // 1
  std::uint64_t Revision = 0;  // 1 when issued, +1 at every change
  std::string State;
  base::NullableBytes ConnectionInfoID;
  base::NullableBytes EnvelopeBytes;  // 1 to 24576 bytes
  base::NullableBytes EnvelopeSHA256;
  base::NullableBytes RouteHandle;
  base::NullableBytes CompanionBindingSHA256;
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t GreatestSeenWallMS = 0;
  std::uint64_t ExpiresAtMS = 0;                  // at most IssuedAtMS + 300000
  base::NullableBytes ProcessBootID;              // unset once terminal
  std::uint64_t EffectiveContinuousDeadline = 0;  // 0 once terminal
  std::uint64_t GreatestSeenContinuous = 0;       // 0 once terminal
  std::uint64_t OwnerEpoch = 0;                   // +1 at every adoption
  std::uint64_t RouteEffectGeneration = 0;        // always 1
  connectionIssuanceAuthority Authority;
  connectionIssuanceStop Stop;
  connectionIssuancePairedOwner PairedOwner;
  std::uint64_t TerminalAtMS = 0;
  std::string TerminalReason;  // 1 to 64 bytes once terminal

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = connectionIssuanceRecord;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Revision>(3), Field<&R::State>(4),
        Field<&R::ConnectionInfoID>(5), Field<&R::EnvelopeBytes>(6), Field<&R::EnvelopeSHA256>(7),
        Field<&R::RouteHandle>(8), Field<&R::CompanionBindingSHA256>(9), Field<&R::IssuedAtMS>(10),
        Field<&R::GreatestSeenWallMS>(11), Field<&R::ExpiresAtMS>(12), Field<&R::ProcessBootID>(13),
        Field<&R::EffectiveContinuousDeadline>(14), Field<&R::GreatestSeenContinuous>(15),
        Field<&R::OwnerEpoch>(16), Field<&R::RouteEffectGeneration>(17), Field<&R::Authority>(18),
        Field<&R::Stop>(19), Field<&R::PairedOwner>(20), Field<&R::TerminalAtMS>(21),
        Field<&R::TerminalReason>(22));
  }
  friend bool operator==(const connectionIssuanceRecord&,
                         const connectionIssuanceRecord&) = default;
};

// The record's vault identifier: SHA-256 of kIssuanceRecordLabel.
const std::array<std::uint8_t, 32>& issuanceRecordID();

// Every rule of the record, in this order, the first failure deciding:
// ErrIssuanceRecord (shape, the authority included), ErrIssuanceEnvelopeBinding
// (the envelope decoded exactly, verified, and naming the record's
// identifiers, binding, times, manifest, bundle and endpoints), then the
// state's rule: ErrActiveIssuance, ErrPairedIssuance, ErrStoppingIssuance,
// ErrTerminalIssuance, ErrTerminalMixedHistories, ErrTerminalStopEvidence,
// ErrTerminalPairedEvidence, ErrIssuanceState. The stop, paired-owner and
// stop-request checks' own texts never come out of here.
base::Error validateIssuanceRecord(const connectionIssuanceRecord& record);
// ErrIssuanceAuthority for any breach.
base::Error validateIssuanceAuthority(const connectionIssuanceAuthority& authority);
// The stop table's rules in key order, then the record ties
// (RouteEffectGeneration, ExpectedWholeStateGeneration at most 2^63−1,
// PreparedFromRevision below Revision): ErrStopState; then
// validateCanonicalStopRequest's errors.
base::Error validateStop(const connectionIssuanceStop& stop,
                         const connectionIssuanceRecord& record);
// As validateStop with ErrTerminalStopState and no upper bound on
// ExpectedWholeStateGeneration.
base::Error validateTerminalStop(const connectionIssuanceStop& stop,
                                 const connectionIssuanceRecord& record);
// ErrStopBytes unless RequestBytes decode exactly and re-encode to the same
// bytes; ErrStopOwnerTuple unless every field repeats the record's and the
// stop's values.
base::Error validateCanonicalStopRequest(const connectionIssuanceStop& stop,
                                         const connectionIssuanceRecord& record);
// ErrPairedOwner; the owner's ProcessBootID must be the record's.
base::Error validatePairedOwner(const connectionIssuancePairedOwner& owner,
                                const connectionIssuanceRecord& record);
// ErrTerminalPairedOwner; a terminal record has no ProcessBootID to compare.
base::Error validateTerminalPairedOwner(const connectionIssuancePairedOwner& owner,
                                        const connectionIssuanceRecord& record);

// A projection fit to become a new record at `now`: ErrIssuanceProjection
// (fields, lifetime, `now` inside it, the authority), then
// ErrIssuanceEnvelope (the envelope verified and naming the projection's
// identifiers and times).
base::Error validateIssuanceProjection(base::WallTime now,
                                       const cspconnectioninfo::IssuanceSnapshot& projection);

// The authority built from a projection, one field to one.
connectionIssuanceAuthority authorityFromProjection(
    const cspconnectioninfo::IssuanceSnapshot& projection);

// A new "active_unpaired" record, Revision and OwnerEpoch 1, owned by
// `bootID` with continuous reading `continuous` and deadline `deadline`; the
// high-water is `now` (validated by the caller).
connectionIssuanceRecord recordFromProjection(base::WallTime now, std::uint64_t continuous,
                                              std::uint64_t deadline,
                                              const cspconnectioninfo::IssuanceSnapshot& projection,
                                              base::ByteView bootID);

// The terminal form: TerminalAtMS and the high-water the larger of `at` and
// the high-water, the reason set, the owner fields cleared. Revision is left
// as it is: the caller raises it.
connectionIssuanceRecord terminalIssuance(base::WallTime at, std::string_view reason,
                                          const connectionIssuanceRecord& record);

// True when the record holds exactly the projection's envelope, identifiers
// and times, and of the authority the same Audience, ManifestSHA256 and
// RelayEndpointID.
bool recordMatchesProjection(const connectionIssuanceRecord& record,
                             const cspconnectioninfo::IssuanceSnapshot& projection);

// ErrIssuanceWallClock for a zero or pre-1970 `now`; ErrIssuanceWallRollback
// when `now` lies more than 120000 ms below the high-water.
base::Error validateWallHighWater(base::WallTime now, const connectionIssuanceRecord& record);

// ErrIssuanceFreshness unless the wall high-water check passes, the reading
// lies between GreatestSeenContinuous and EffectiveContinuousDeadline
// (inclusive) and `now` is not after ExpiresAtMS.
base::Error validateCurrentIssuanceTime(base::WallTime now, std::int64_t continuous,
                                        const connectionIssuanceRecord& record);

// The Unix milliseconds of `t`, or -1 for the zero time.
std::int64_t issuanceUnixMS(base::WallTime t);

}  // namespace cspcompanionrecords
