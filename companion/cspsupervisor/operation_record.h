// The operation journal's record: one admitted application operation, from
// its reservation ("RESERVED", Version 1) through every change of state, each
// raising Version by one.
//
// Stored as a deterministic CBOR map with the keys 1 to 17, every key always
// present; identifiers and digests are byte strings of exactly their length
// (the decoder refuses any other length); an empty Receipt is written as null.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/null_when_empty.h"

namespace cspsupervisor {

using OperationID = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMaxOperationReceipt = 65536;
inline constexpr std::size_t kMaxOperationFailureCode = 128;

// States: the first four are open and carry no evidence.
inline constexpr std::string_view kStateReserved = "RESERVED";
inline constexpr std::string_view kStateQueued = "QUEUED";
inline constexpr std::string_view kStateRunning = "RUNNING";
inline constexpr std::string_view kStateCommitting = "COMMITTING";
inline constexpr std::string_view kStateAccepted = "ACCEPTED";
inline constexpr std::string_view kStateCommitted = "COMMITTED";
inline constexpr std::string_view kStateCancelled = "CANCELLED";
inline constexpr std::string_view kStateRejected = "REJECTED";
inline constexpr std::string_view kStateFailed = "FAILED";
inline constexpr std::string_view kStateOutcomeUnknown = "OUTCOME_UNKNOWN";

// True for the states that never change again.
bool terminalOperationState(std::string_view state);

inline const base::FixedError ErrOperationRecord{"operation journal record rejected"};
inline const base::FixedError ErrOperationDeadline{"operation journal deadline rejected"};
inline const base::FixedError ErrOperationEndpointDependency{
    "operation journal endpoint dependency rejected"};
inline const base::FixedError ErrOperationState{"operation journal state rejected"};
inline const base::FixedError ErrNonterminalEvidence{"nonterminal operation evidence rejected"};
inline const base::FixedError ErrAcceptedEvidence{"accepted operation evidence rejected"};
inline const base::FixedError ErrCommittedEvidence{"committed operation evidence rejected"};
inline const base::FixedError ErrCancelledEvidence{"cancelled operation evidence rejected"};
inline const base::FixedError ErrFailedEvidence{"failed operation evidence rejected"};

struct OperationRecord {
  cspsupervisor::OperationID OperationID{};
  cspsupervisor::AttachmentID AttachmentID{};
  Hash32 IdempotencyKey{};
  Hash32 CanonicalRequestDigest{};
  std::uint64_t GrantVersion = 0;
  Hash32 ConsentRecordHash{};
  Hash32 EffectiveGrantHash{};
  std::string DeadlineKind;  // "accept_by", "execute_by", "controller_wait_until"
  std::int64_t DeadlineUnixMS = 0;
  bool Mutating = false;
  std::string State;
  cspwire::NullWhenEmpty<base::Bytes> Receipt;  // at most 65536 bytes
  std::string FailureCode;                      // at most 128 bytes
  std::uint64_t Version = 0;
  std::string EndpointDependency;  // "common", "mobile_only", "companion_only"
  std::uint64_t RegistryVersion = 0;
  Hash32 RegistryDigest{};

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = OperationRecord;
    return cspwire::CborRecord(
        Field<&R::OperationID>(1), Field<&R::AttachmentID>(2), Field<&R::IdempotencyKey>(3),
        Field<&R::CanonicalRequestDigest>(4), Field<&R::GrantVersion>(5),
        Field<&R::ConsentRecordHash>(6), Field<&R::EffectiveGrantHash>(7),
        Field<&R::DeadlineKind>(8), Field<&R::DeadlineUnixMS>(9), Field<&R::Mutating>(10),
        Field<&R::State>(11), Field<&R::Receipt>(12), Field<&R::FailureCode>(13),
        Field<&R::Version>(14), Field<&R::EndpointDependency>(15), Field<&R::RegistryVersion>(16),
        Field<&R::RegistryDigest>(17));
  }
  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

// The record check applied before every write and after every read. In this
// order, the first failure: ErrOperationRecord (a zero operation ID,
// attachment ID, idempotency key, request digest, consent record hash or
// effective grant hash, grant version or Version 0, a deadline not above 0, a
// receipt over 65536 or a failure code over 128 bytes); ErrOperationDeadline
// (unknown deadline kind); ErrOperationEndpointDependency (unknown dependency,
// registry version 0, zero registry digest); the state and its evidence
// (ErrNonterminalEvidence, ErrAcceptedEvidence, ErrCommittedEvidence,
// ErrCancelledEvidence, ErrFailedEvidence, or ErrOperationState for an
// unknown state).
base::Error validateOperationRecordStructure(const OperationRecord& record);

}  // namespace cspsupervisor
