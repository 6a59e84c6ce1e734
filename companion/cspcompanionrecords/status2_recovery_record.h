// The status-2 recovery record: one vault record per attachment that says how
// far a status-2 retry coordination got, so that an interrupted one is
// cleaned up (never resumed) when the package opens again.
//
// Stages and the byte fields each carries (keys 7, 8, 9):
//
//   "release_prepared"          none
//   "endpoint_waiting"          WaitingObservation
//   "reconciliation_published"  WaitingObservation, RetryRelease, Reconciliation
//   "interrupted_terminal"      retired in place: InterruptedStage names one of
//                               the three above, whose rule the fields follow
//
// The body is deterministic CBOR with integer keys 1 to 12. Keys 1 to 11 are
// always written, an absent byte field as null (which decodes back to absent);
// key 12 is left out when empty. Decoding is exact: unknown keys, trailing
// data and any encoding that does not re-encode identically are refused.
//
// The record carries reconciliation material: whoever holds a decoded record,
// a plaintext or an encoded body wipes it when its operation ends
// (wipeStatus2Recovery zeroes every byte field, then clears the record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspvault/store_types.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {

// Key 1, and the label of the record identifier.
inline constexpr std::string_view kStatus2RecoveryDomain =
    "QS Companion status-2 recovery state v1";
inline constexpr std::uint64_t kStatus2RecoveryVersion = 1;
inline constexpr std::string_view kStatus2RecoveryPurpose = "status2_recovery";
inline constexpr std::uint64_t kStatus2RecoverySchema = 1;

inline constexpr std::string_view kStageReleasePrepared = "release_prepared";
inline constexpr std::string_view kStageEndpointWaiting = "endpoint_waiting";
inline constexpr std::string_view kStageReconciliationPublished = "reconciliation_published";
inline constexpr std::string_view kStageInterruptedTerminal = "interrupted_terminal";

inline constexpr std::size_t kMaxStatus2Core = 1024;
inline constexpr std::size_t kMaxStatus2WaitingObservation = 1024;
inline constexpr std::size_t kMaxStatus2RetryRelease = 3072;
inline constexpr std::size_t kMaxStatus2Reconciliation = 10240;

inline const base::FixedError ErrStatus2RecoveryState{"status-2 recovery state rejected"};
inline const base::FixedError ErrStatus2InterruptedTerminalState{
    "status-2 interrupted terminal state rejected"};
inline const base::FixedError ErrStatus2StageHistory{"status-2 recovery stage history rejected"};
inline const base::FixedError ErrStatus2EndpointWaitingState{
    "status-2 endpoint waiting state rejected"};
inline const base::FixedError ErrStatus2ReleasePreparationState{
    "status-2 release preparation state rejected"};
inline const base::FixedError ErrStatus2ReconciliationState{
    "status-2 reconciliation state rejected"};
inline const base::FixedError ErrStatus2RecoveryStage{"status-2 recovery stage rejected"};

struct status2RecoveryRecord {
  std::string Domain;
  std::uint64_t Version = 0;
  base::NullableBytes AttachmentID;
  base::NullableBytes RouteSetSHA256;
  std::string Stage;
  base::NullableBytes Core;
  base::NullableBytes WaitingObservation;
  base::NullableBytes RetryRelease;
  base::NullableBytes Reconciliation;
  std::uint64_t CreatedAtMS = 0;
  std::uint64_t UpdatedAtMS = 0;
  std::string InterruptedStage;

  // The rules in three steps, the first failing one's error:
  //   1. Domain, Version 1, AttachmentID and RouteSetSHA256 32 bytes and not
  //      all zero, Core 1 to 1024 bytes, CreatedAtMS not 0 and UpdatedAtMS not
  //      below it: ErrStatus2RecoveryState;
  //   2. "interrupted_terminal" needs a live stage in InterruptedStage
  //      (ErrStatus2InterruptedTerminalState); any other stage needs it empty
  //      (ErrStatus2StageHistory);
  //   3. the byte fields of that live stage (the table above; a required field
  //      1 to 1024, 3072 and 10240 bytes for keys 7, 8 and 9):
  //      ErrStatus2EndpointWaitingState, ErrStatus2ReleasePreparationState,
  //      ErrStatus2ReconciliationState; ErrStatus2RecoveryStage for any other
  //      word.
  base::Error validate() const;

  friend bool operator==(const status2RecoveryRecord&, const status2RecoveryRecord&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = status2RecoveryRecord;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::AttachmentID>(3),
        Field<&R::RouteSetSHA256>(4), Field<&R::Stage>(5), Field<&R::Core>(6),
        Field<&R::WaitingObservation>(7), Field<&R::RetryRelease>(8), Field<&R::Reconciliation>(9),
        Field<&R::CreatedAtMS>(10), Field<&R::UpdatedAtMS>(11),
        Field<&R::InterruptedStage>(12, cspwire::kOmitEmpty));
  }
};

// The stage and "[redacted]", never a byte field.
void PrintTo(const status2RecoveryRecord& r, std::ostream* os);

// Zeroes every byte field, then clears the record.
void wipeStatus2Recovery(status2RecoveryRecord& r);

// SHA-256 over the label, one zero byte and the 32 attachment bytes (72
// bytes, no length prefixes); the input is wiped after hashing.
cspvault::RecordID status2RecoveryRecordID(const attachsupervisor::AttachmentID& attachment);

// The deterministic encoding, as secret bytes (the intermediate copy is
// wiped). Fails only when a text is not UTF-8.
base::Result<base::SecretBytes> encodeStatus2Recovery(const status2RecoveryRecord& r);

// The exact decoding into `out` (UnmarshalExact's errors); `out` is wiped on
// failure.
base::Error decodeStatus2Recovery(base::ByteView body, status2RecoveryRecord& out);

}  // namespace cspcompanionrecords
