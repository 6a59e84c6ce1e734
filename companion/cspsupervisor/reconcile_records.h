// The two records a prepared enrollment reconciliation writes beside the
// credential head: the clean-up intent (which attachments to revoke and which
// deleted records to collect; it lives until the clean-up is completed) and
// the reconciliation audit (what was decided for which candidate; it stays).
//
//   intent  purpose "prepared_reconciliation_cleanup", schema 1, under
//           vaultRecordID("QS prepared reconciliation cleanup id v1", request digest)
//           {1 Domain, 2 RequestSHA256, 3 Attachments (null when empty),
//            4 CreatedAtMS, 5 Tombstones (omitted when empty)}
//   audit   purpose "audit_log", schema 1, under
//           vaultRecordID("QS prepared reconciliation audit id v1", request digest)
//           {1 Domain, 2 RequestSHA256, 3 HeadBeforeSHA256, 4 HeadAfterSHA256,
//            5 ClosedThrough, 6 CandidateOutcomes, 7 CommittedAtMS}
//
// Both identifiers derive from the request digest alone, so one request is
// settled at most once. The makers take no lock (the reconciliation calls
// them under the persistence mutex); the decoder is strict and bounded (at
// most 16 attachments, 112 tombstones) because an intent read back at start
// decides what is deleted.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspreconcile/records.h"
#include "companion/cspvault/store_types.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/null_when_empty.h"

namespace cspsupervisor {

inline constexpr std::size_t kMaxCleanupAttachments = 16;
inline constexpr std::size_t kMaxCleanupTombstones = 112;

using ReconcileID = std::array<std::uint8_t, 32>;

// The clean-up a caller carries out: revoke `Attachments`, then complete the
// intent, which collects `Tombstones` (each eligible at once: its retention
// deadline is 1970-01-01T00:00:01Z).
struct PreparedReconciliationCleanup {
  ReconcileID IntentID{};
  ReconcileID RequestSHA256{};
  std::vector<ReconcileID> Attachments;                    // ascending, distinct
  std::vector<cspvault::TombstoneEligibility> Tombstones;  // ascending by RecordID
};

struct preparedReconciliationCleanupTombstone {
  base::NullableBytes RecordID;  // 32, not all zero
  std::string Purpose;           // known to the vault, not one of its own

  static constexpr auto CborFields() {
    using cspwire::Field;
    using T = preparedReconciliationCleanupTombstone;
    return cspwire::CborRecord(Field<&T::RecordID>(1), Field<&T::Purpose>(2));
  }
};

struct preparedReconciliationCleanupRecord {
  std::string Domain;                 // "QS prepared reconciliation cleanup v1"
  base::NullableBytes RequestSHA256;  // 32, not all zero
  cspwire::NullWhenEmpty<std::vector<base::NullableBytes>> Attachments;  // strictly ascending
  std::uint64_t CreatedAtMS = 0;
  std::vector<preparedReconciliationCleanupTombstone> Tombstones;  // strictly ascending

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = preparedReconciliationCleanupRecord;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::RequestSHA256>(2),
                               Field<&R::Attachments>(3), Field<&R::CreatedAtMS>(4),
                               Field<&R::Tombstones>(5, cspwire::kOmitEmpty));
  }
};

struct preparedReconciliationAuditOutcome {
  base::NullableBytes CandidateSHA256;  // 32
  std::string State;                    // one of cspreconcile's three states

  static constexpr auto CborFields() {
    using cspwire::Field;
    using O = preparedReconciliationAuditOutcome;
    return cspwire::CborRecord(Field<&O::CandidateSHA256>(1), Field<&O::State>(2));
  }
};

struct preparedReconciliationAuditRecord {
  std::string Domain;  // "QS prepared reconciliation audit v1"
  base::NullableBytes RequestSHA256;
  base::NullableBytes HeadBeforeSHA256;
  base::NullableBytes HeadAfterSHA256;  // before this audit's own reference was added
  std::uint64_t ClosedThrough = 0;
  std::vector<preparedReconciliationAuditOutcome> CandidateOutcomes;  // request order
  std::uint64_t CommittedAtMS = 0;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = preparedReconciliationAuditRecord;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::RequestSHA256>(2),
                               Field<&R::HeadBeforeSHA256>(3), Field<&R::HeadAfterSHA256>(4),
                               Field<&R::ClosedThrough>(5), Field<&R::CandidateOutcomes>(6),
                               Field<&R::CommittedAtMS>(7));
  }
};

cspvault::RecordID preparedReconciliationCleanupID(base::ByteView requestDigest);
cspvault::RecordID preparedReconciliationAuditID(base::ByteView requestDigest);

struct MadeCleanup {
  base::Bytes Encoded;
  PreparedReconciliationCleanup Value;
};

// The intent for `attachments` and the records `deletions` names (each with
// the purpose it was loaded under). Errors: ErrCleanupTombstone (a purpose the
// vault does not know, or one of its own); ErrCleanupRejected (zero time or
// request digest, more than the decoder admits); the encoder's.
base::Result<MadeCleanup> makePreparedReconciliationCleanup(
    const std::set<ReconcileID>& attachments,
    const std::map<cspvault::RecordID, cspvault::LoadedRecord>& deletions, base::WallTime now,
    base::ByteView requestDigest);

struct MadeAudit {
  base::Bytes Encoded;
  cspvault::RecordID ID{};
};

// The audit of one reconciliation. Errors: ErrCleanupRejected for a zero
// time; the encoder's.
base::Result<MadeAudit> makePreparedReconciliationAudit(
    base::ByteView headBefore, base::ByteView headAfter, std::uint64_t closedThrough,
    base::ByteView requestDigest, std::span<const cspreconcile::Outcome> outcomes,
    base::WallTime now);

// A stored intent, accepted under whatever identifier the vault holds it.
// Errors: ErrCleanupRejected (zero identifier, not the exact encoding, domain,
// request digest, creation time, more than 16 attachments or 112 tombstones);
// ErrCleanupAttachment (not 32 bytes, all zero or not ascending);
// ErrCleanupTombstone (likewise, or a purpose the vault does not know or
// keeps for itself).
base::Result<PreparedReconciliationCleanup> decodePreparedReconciliationCleanup(
    base::ByteView plaintext, const ReconcileID& intentID);

}  // namespace cspsupervisor
