// OperationJournal: the supervisor's durable, idempotent record of the
// mutating application operations controllers ask for over committed
// channels. One per CompanionSupervisor, built by its New and kept across
// every boot.
//
// Keys and states. An operation is keyed by (attachment, idempotency key)
// and identified by 16 random bytes. It starts "RESERVED" at version 1 and
// moves only along validOperationTransition's table (or by recovery), each
// change raising the version by one:
//
//   RESERVED -> QUEUED -> RUNNING -> COMMITTING -> COMMITTED
//   RUNNING -(receipt)-> ACCEPTED -> COMMITTING
//   failures: REJECTED, FAILED, CANCELLED, OUTCOME_UNKNOWN (all terminal)
//
// Durable first: every change is written to the persistence by a
// compare-and-swap on the record's version before memory changes; a failed
// write leaves memory as it was. After a restart Recover turns a mutating
// record caught "RUNNING" or "COMMITTING" into "OUTCOME_UNKNOWN" with
// "RECOVERY_EFFECT_UNPROVEN": its effect may or may not have happened.
//
// Retention. Every attachment may reserve at most 128 keys in its life.
// Settled operations are given back to the persistence (Retain): those whose
// deadline lies more than 24 hours past, and, of the others whose deadline
// has passed, all but the kSettledOperationsKept latest, so that a steady
// rate of calls never holds the vault's records for a day. "OUTCOME_UNKNOWN"
// ones go by age only: they keep blocking a Mobile detach. Retain runs when
// the supervisor is built, when a new reservation finds
// kMaxSettledOperations such operations held, and when a reservation finds
// the persistence short of space. A deleted key can never run again: a
// repeat carries its operation's deadline, and a reservation whose deadline
// has passed is refused ("operation deadline expired before reservation"),
// which is what such a repeat then gets instead of the old receipt. What
// stays is bounded by the open operations, the settled ones still before
// their deadline, kMaxSettledOperations - 1 past it and the unknown outcomes
// of the last day; the persistence's own free-slot refusal bounds it all.
//
// Admission leases. A lease given to a reservation is bound to the new
// operation and released when it reaches a terminal state; on every other
// way out (refusal, failure, duplicate) it is released at once. Each lease is
// released exactly once, always after the journal lock is released (a
// release enters the Mobile gate, which takes the supervisor lock).
//
// Locks: the supervisor lock before the journal lock `mu_`; the
// persistence's lock inside it (its calls are made under `mu_`). Nothing here
// takes the supervisor lock, and no lock is held while Wait waits.
//
//   auto journal = NewOperationJournal(&vault);
//   auto r = journal->ReserveWithAdmission(request, now, lease);
//   if (!r->Duplicate) {
//     journal->Transition(a, op, "QUEUED", {}, "");
//     journal->Transition(a, op, "RUNNING", {}, "");
//     ... run ...
//     journal->Transition(a, op, "COMMITTING", {}, "");
//     journal->Transition(a, op, "COMMITTED", receipt, "");
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/channel.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/operation_admission.h"
#include "companion/cspsupervisor/operation_record.h"
#include "companion/cspsupervisor/persistence.h"

namespace attachsupervisor {

using cspsupervisor::OperationRecord;

inline const base::FixedError ErrJournalConfiguration{"operation journal configuration rejected"};
inline const base::FixedError ErrReservationRejected{"operation reservation rejected"};
inline const base::FixedError ErrDeadlineSemantics{"operation deadline semantics rejected"};
inline const base::FixedError ErrEndpointDependency{"operation endpoint dependency rejected"};
inline const base::FixedError ErrLookupRejected{"operation lookup rejected"};
inline const base::FixedError ErrIdempotencyCollision{"IDEMPOTENCY_COLLISION"};
inline const base::FixedError ErrDuplicateUnavailable{"durable operation duplicate unavailable"};
inline const base::FixedError ErrLookupUnavailable{"durable operation lookup unavailable"};
inline const base::FixedError ErrLeaseAlreadyBound{"operation admission lease already bound"};
inline const base::FixedError ErrLeaseRequired{"mutating operation admission lease required"};
inline const base::FixedError ErrLeaseMismatch{"operation admission lease mismatch"};
inline const base::FixedError ErrOperationOwner{"operation owner rejected"};
inline const base::FixedError ErrOperationTransition{"operation state transition rejected"};
inline const base::FixedError ErrResultEvidence{"operation result evidence rejected"};
inline const base::FixedError ErrNotRepresentable{
    "operation cannot be represented as not executed"};
inline const base::FixedError ErrCancellationRejected{"operation cancellation rejected"};
inline const base::FixedError ErrWaitPredicate{"operation wait predicate required"};
inline const base::FixedError ErrRecoveryRecord{"operation recovery record rejected"};
inline const base::FixedError ErrDuplicateRecoveredKey{"duplicate recovered journal key"};
inline const base::FixedError ErrReadinessCheck{"operation readiness check rejected"};
inline const base::FixedError ErrDetachOwnerSet{"Mobile detach journal owner set rejected"};
inline const base::FixedError ErrDetachOwner{"Mobile detach journal owner rejected"};
inline const base::FixedError ErrDetachOwnerDuplicated{"Mobile detach journal owner duplicated"};

inline constexpr std::string_view kRecoveryEffectUnproven = "RECOVERY_EFFECT_UNPROVEN";
// Keys one attachment may reserve in its life.
inline constexpr std::int64_t kOperationsPerOwner = 128;
// How long after its deadline a settled operation still answers repeats.
inline constexpr std::chrono::hours kOperationRetention{24};
// Settled operations past their deadline a new reservation finds before it
// gives the older ones back, and how many of the latest a give-back keeps
// however recent (so it runs once per batch).
inline constexpr std::size_t kMaxSettledOperations = 32;
inline constexpr std::size_t kSettledOperationsKept = kMaxSettledOperations / 2;
// Status is read again this often while Wait waits.
inline constexpr std::chrono::milliseconds kWaitTick{20};

// What a caller reserves or looks up.
struct OperationRequest {
  attachsupervisor::AttachmentID AttachmentID;
  Hash32 IdempotencyKey{};
  Hash32 CanonicalRequestDigest{};
  std::uint64_t GrantVersion = 0;
  Hash32 ConsentRecordHash{};
  Hash32 EffectiveGrantHash{};
  std::string DeadlineKind;  // "accept_by", "execute_by", "controller_wait_until"
  base::WallTime Deadline;
  bool Mutating = false;
  std::string EndpointDependency;  // "common", "mobile_only", "companion_only"
  std::uint64_t RegistryVersion = 0;
  Hash32 RegistryDigest{};
};

struct ReserveResult {
  OperationRecord Record;
  bool Duplicate = false;  // the key was journaled before; Record is that operation
};

struct LookupResult {
  OperationRecord Record;
  bool Found = false;
};

// In order, the first failure: ErrReservationRejected (a zero identifier,
// key, digest, hash, grant version, or an unset deadline or `now`);
// ErrDeadlineSemantics; ErrEndpointDependency. A past deadline passes.
base::Error validateOperationRequestStructure(const OperationRequest& request, base::WallTime now);

// The allowed changes; `evidence`: a non-empty receipt comes with the change.
// The mutating flag never changes the answer.
bool validOperationTransition(std::string_view from, std::string_view to, bool mutating,
                              bool evidence);

class OperationJournal {
 public:
  // `random` draws operation IDs (the system's secure source when null);
  // `clock` times Wait's ticker.
  OperationJournal(cspsupervisor::JournalPersistence& persistence, base::Reader* random,
                   base::ContinuousClock& clock);
  OperationJournal(const OperationJournal&) = delete;
  OperationJournal& operator=(const OperationJournal&) = delete;

  // The stored operation of a repeated key when the repeat is exact in every
  // bound field. Not found: Found false, no error. Errors: ErrLookupRejected
  // (the request fails its check); ErrLookupUnavailable (the persistence
  // cannot confirm); ErrIdempotencyCollision. Never changes the journal.
  base::Result<LookupResult> LookupExact(const OperationRequest& request, base::WallTime now) const;

  // Reserves the request's key without a lease. A repeat of a known key is
  // its duplicate, whatever state the operation has reached. Errors: the
  // request check's; ErrDuplicateUnavailable (a repeat the persistence cannot
  // confirm); ErrIdempotencyCollision; the random source's; the
  // persistence's, unchanged (among them "attachment operation quota
  // exceeded" and "operation deadline expired before reservation" for a new
  // key whose deadline is not after `now`).
  base::Result<ReserveResult> Reserve(const OperationRequest& request, base::WallTime now);

  // Reserves a mutating request under `lease`, which is bound to a new
  // operation and released otherwise. Errors, before reserving:
  // ErrLeaseRequired (no lease, or the request does not mutate);
  // ErrLeaseMismatch (the lease's binding names another attachment or
  // dependency or does not mutate); then Reserve's, and
  // ErrLeaseAlreadyBound (the record stays entered).
  base::Result<ReserveResult> ReserveWithAdmission(const OperationRequest& request,
                                                   base::WallTime now,
                                                   std::shared_ptr<OperationAdmissionLease> lease);

  // Moves the operation to `state`. Errors: ErrOperationOwner;
  // ErrOperationTransition; ErrResultEvidence (receipt over 65536 bytes, failure
  // code over 128, "COMMITTED" without a receipt, "FAILED", "REJECTED" or
  // "OUTCOME_UNKNOWN" without a failure code, or a record too large for the
  // persistence); the persistence's, unchanged. A refused change keeps the
  // record as it is.
  base::Result<OperationRecord> Transition(const AttachmentID& attachment,
                                           const OperationID& operation, std::string_view state,
                                           base::ByteView receipt, std::string_view failureCode);

  // A copy of the record. Error: ErrOperationOwner.
  base::Result<OperationRecord> Status(const AttachmentID& attachment,
                                       const OperationID& operation) const;

  // Cancels a "RESERVED" or "QUEUED" operation. A "COMMITTED",
  // "COMMITTING" or "OUTCOME_UNKNOWN" one gives its record with
  // ErrNotRepresentable (see CancelResult). Errors: ErrOperationOwner;
  // ErrCancellationRejected; the persistence's.
  struct CancelResult {
    OperationRecord Record;  // also set with ErrNotRepresentable
    base::Error Err;
  };
  CancelResult Cancel(const AttachmentID& attachment, const OperationID& operation);

  // Reads Status now and every 20 ms until `predicate` holds for it. Errors:
  // ErrWaitPredicate; Status's; the context's when it ends first.
  base::Result<OperationRecord> Wait(const base::Context& ctx, const AttachmentID& attachment,
                                     const OperationID& operation,
                                     const std::function<bool(const OperationRecord&)>& predicate);

  // Fills the journal from stored records (once, at construction). Errors:
  // ErrRecoveryRecord; ErrDuplicateRecoveredKey (nothing entered); the
  // persistence's from rewriting a settled record (nothing entered; the
  // rewrites before it stay).
  base::Error Recover(std::vector<OperationRecord> records);

  // Gives settled operations (terminal, deadline more than 24 hours before
  // `now`) back to a persistence that offers retention, and forgets them.
  // Nothing to do without one, or when `now` is the zero time. Errors: the
  // persistence's.
  base::Error Retain(base::WallTime now);

  // False when the attachment has an "OUTCOME_UNKNOWN" "mobile_only"
  // record. Error: ErrReadinessCheck (zero attachment).
  base::Result<bool> NoOutcomeUnknown(const AttachmentID& attachment) const;

  // The "mobile_only" records of the one or two owners that are open or
  // "OUTCOME_UNKNOWN", by operation ID. Errors: ErrDetachOwnerSet;
  // ErrDetachOwner; ErrDetachOwnerDuplicated.
  base::Result<std::vector<OperationRecord>> MobileDetachBlockers(
      std::span<const AttachmentID> owners) const;

  // Open records ("RESERVED", "QUEUED", "RUNNING", "COMMITTING",
  // "ACCEPTED") of the given attachments (the current boot's). An
  // "OUTCOME_UNKNOWN" record is settled as far as waiting goes.
  std::int64_t reconciliationInventory(std::span<const AttachmentID> attachments) const;
  // The same without waiting: nothing while a change holds the journal (it
  // holds it while the persistence writes).
  std::optional<std::int64_t> tryReconciliationInventory(
      std::span<const AttachmentID> attachments) const;

 private:
  using Key = std::pair<cspsupervisor::AttachmentID, Hash32>;
  struct Entry {
    OperationRecord Record;
  };

  base::Result<ReserveResult> reserve(const OperationRequest& request, base::WallTime now,
                                      std::shared_ptr<OperationAdmissionLease>& lease);
  base::Result<cspsupervisor::OperationReservation> reserveDurably(const OperationRecord& record,
                                                                   bool mayCreate,
                                                                   base::WallTime now);
  base::Result<std::size_t> retainLocked(base::WallTime now);  // operations given back
  // The deadlines of the operations Retain may give back before a day.
  std::vector<std::int64_t> settledPastDeadlineLocked(base::WallTime now) const;
  OperationRecord* findLocked(const AttachmentID& attachment, const OperationID& operation);
  const OperationRecord* findLocked(const AttachmentID& attachment,
                                    const OperationID& operation) const;
  std::shared_ptr<OperationAdmissionLease> takeAdmissionLocked(
      const cspsupervisor::OperationID& id);
  std::int64_t openRecordsLocked(std::span<const AttachmentID> attachments) const;

  mutable std::shared_mutex mu_;
  std::map<Key, cspsupervisor::OperationID> byKey_;
  std::map<cspsupervisor::OperationID, OperationRecord> records_;
  std::map<cspsupervisor::OperationID, std::shared_ptr<OperationAdmissionLease>> admissions_;
  cspsupervisor::JournalPersistence& persistence_;
  cspsupervisor::operationJournalRetention* retention_ = nullptr;
  base::Reader* random_ = nullptr;
  base::ContinuousClock& clock_;
  const std::int64_t maxPerOwner_ = kOperationsPerOwner;
};

// The journal over `persistence`, with empty tables and the system's secure
// random source (or `random`). Error: ErrJournalConfiguration (no
// persistence).
base::Result<std::unique_ptr<OperationJournal>> NewOperationJournal(
    cspsupervisor::JournalPersistence* persistence, base::Reader* random = nullptr,
    base::ContinuousClock& clock = base::SystemContinuousClock());

}  // namespace attachsupervisor
