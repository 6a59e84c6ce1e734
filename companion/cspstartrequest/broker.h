// Broker: the single authority over start operations in a running companion.
//
// It accepts start requests idempotently (one operation per requesting
// attachment and idempotency key), enforces the per-owner prompt quota
// through its Persistence, moves operations through their states for the
// start service and the consent bridge, and tells the supervisor whether a
// phone detach must wait. Every change is first made durable and only then
// entered into the broker's cache; storage stays authoritative, so the reads
// (Status, Events, the idempotency lookups) bring the cache up to date with
// what another broker on the same vault or an earlier process stored.
//
//   auto persistence = cspstartrequest::NewVaultPersistence(store);
//   auto broker = cspstartrequest::New(persistence->get(), 2);
//   auto [submitted, kept] = *(*broker)->SubmitWithAdmission(request, now, lease);
//   (*broker)->Approve(id, effective, now);  MarkStarting;  MarkConnected
//
// Construction settles what the previous process left open: a pending
// request past its expiry becomes "EXPIRED", an approved one "CANCELLED", a
// starting one "OUTCOME_UNKNOWN" (a start may or may not have happened). It
// then drops settled requests past retention (VaultPersistence); what a
// submission's create drops to make room leaves the cache with it.
//
// Time: moves the user or the start service asks for are stamped with the
// time they give, and refused when that lies before the last event (a clock
// set back). Moves the broker makes itself (restart settlement, Expire) are
// stamped with the later of the given time and the last event's, so that a
// clock set back never keeps the companion from starting.
//
// Admission leases: a fresh request's lease is adopted into the vault's
// admission owner table and released when the operation first reaches a
// terminal state, when storage shows it already did, or when the vault
// closes. A lease is never released while the broker's or the table's lock is
// held, so a lease whose Release calls the broker does not deadlock.
//
// Concurrency: any thread. Lock order: the broker's mutex, the admission
// owner table, the persistence, the vault. Submission, transitions, Expire
// and settlement hold the mutex for writing across their commit; the reads
// load storage without it and merge under it; MobileDetachBlocked takes only
// the table's lock; LocalPending reads the cache under a shared lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspstartrequest/persistence.h"
#include "companion/cspstartrequest/records.h"

namespace cspstartrequest {

using AttachmentID = std::array<std::uint8_t, 32>;
using IdempotencyKey = std::array<std::uint8_t, 32>;
using BootGeneration = std::array<std::uint8_t, 16>;

// ---- Errors --------------------------------------------------------------------------
inline const base::FixedError ErrIdempotencyCollision{"IDEMPOTENCY_COLLISION"};
inline const base::FixedError ErrPersistenceFailed{"external Companion start persistence failed"};
inline const base::FixedError ErrPersistenceConflict{
    "external Companion start persistence conflict"};
inline const base::FixedError ErrPersistenceRejected{
    "external Companion start persistence rejected"};
inline const base::FixedError ErrIdentityCollision{
    "external Companion operation identity collision"};
inline const base::FixedError ErrPersistenceContention{
    "external Companion start persistence contention"};
inline const base::FixedError ErrUnavailable{"start request unavailable"};
inline const base::FixedError ErrTransitionRejected{"start request transition rejected"};
inline const base::FixedError ErrExpired{"start request expired"};
inline const base::FixedError ErrTransitionPersistence{
    "start request transition persistence failed"};
inline const base::FixedError ErrEffectiveOptions{"effective Companion start options rejected"};
inline const base::FixedError ErrRejectionCode{"start rejection code required"};
inline const base::FixedError ErrFailureCode{"start failure code required"};
inline const base::FixedError ErrUnknownOutcomeCode{"start unknown-outcome code required"};
inline const base::FixedError ErrLocalCancelCode{"local cancellation code required"};
inline const base::FixedError ErrOwnerRejected{"start request owner rejected"};
inline const base::FixedError ErrDetachAuthority{"Mobile detach start authority rejected"};
inline const base::FixedError ErrDetachTarget{"Mobile detach start target rejected"};
inline const base::FixedError ErrDetachTargetDuplicated{"Mobile detach start target duplicated"};
inline const base::FixedError ErrDetachPersistenceUnavailable{
    "Mobile detach start persistence unavailable"};
inline const base::FixedError ErrDetachPersistenceRejected{
    "Mobile detach start persistence rejected"};
inline const base::FixedError ErrDetachRecordCorrupted{"Mobile detach start record corrupted"};
inline const base::FixedError ErrBrokerConfiguration{"start request broker configuration rejected"};
inline const base::FixedError ErrAdmissionUnavailable{
    "start request admission ownership unavailable"};
inline const base::FixedError ErrRecoveryRejected{"start request recovery rejected"};
inline const base::FixedError ErrDuplicateRecovered{"duplicate recovered start request"};
inline const base::FixedError ErrRecoveryTime{"start request recovery time rejected"};
inline const base::FixedError ErrPersistenceUnavailable{"start request persistence unavailable"};
inline const base::FixedError ErrStoredRejected{"start request persistence rejected"};
inline const base::FixedError ErrDurableCollision{"start request durable identity collision"};
inline const base::FixedError ErrCacheRejected{"start request cache rejected"};

// Restart settlement and expiry codes.
inline constexpr std::string_view kCodeExpired = "REQUEST_EXPIRED";
inline constexpr std::string_view kCodeExpiredDuringRestart = "REQUEST_EXPIRED_DURING_RESTART";
inline constexpr std::string_view kCodeRestartedBeforeStart = "PROCESS_RESTARTED_BEFORE_START";
inline constexpr std::string_view kCodeUnknownAfterRestart = "START_RESULT_UNKNOWN_AFTER_RESTART";
inline constexpr std::string_view kCodeUserDenied = "USER_DENIED";
inline constexpr std::string_view kCodeControllerCancelled = "CONTROLLER_CANCELLED";

// The supervisor asks each registered blocker, with its own lock released,
// before it lets a local phone detach go ahead: true or an error keeps the
// phone attached.
class MobileDetachDurableBlocker {
 public:
  virtual ~MobileDetachDurableBlocker() = default;
  // `targets`: one or two attachment identifiers; `now`: the supervisor's
  // trusted current time.
  virtual base::Result<bool> MobileDetachBlocked(const BootGeneration& boot,
                                                 std::span<const AttachmentID> targets,
                                                 base::WallTime now) = 0;
};

struct SubmitWithAdmissionResult {
  SubmitResult Submitted;
  // True only when this call created the operation and took over the lease.
  bool AdmissionKept = false;
};

class Broker final : public MobileDetachDurableBlocker {
 public:
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // ---- Submission -------------------------------------------------------------------

  // Accepts `request` at `now`, adopting `lease` (may be null) when this call
  // creates the operation; otherwise the caller keeps and releases it. A
  // repeat returns the stored operation with Duplicate (expired first when it
  // is still pending past its expiry). Errors: ErrRequestRejected (the request
  // fails its checks, an unset time, or an expired request that is stored
  // nowhere); ErrIdempotencyCollision; ErrQuotaExceeded; ErrPersistenceFailed;
  // ErrPersistenceConflict; ErrPersistenceRejected; ErrIdentityCollision;
  // ErrPersistenceContention; a transition's error.
  base::Result<SubmitWithAdmissionResult> SubmitWithAdmission(const Request& request,
                                                              base::WallTime now,
                                                              AdmissionLease lease);
  base::Result<SubmitResult> Submit(const Request& request, base::WallTime now);

  // ---- Transitions (Errors: ErrUnavailable, ErrTransitionRejected, ErrExpired,
  // ErrTransitionPersistence, ErrCASConflict, and each one's own below) -------------

  // "AWAITING_USER" -> "APPROVED" with `effective`. ErrEffectiveOptions.
  base::Result<Record> Approve(const OperationID& id, const Options& effective, base::WallTime now);
  // -> "DENIED"; an empty code is "USER_DENIED".
  base::Result<Record> Deny(const OperationID& id, std::string_view code, base::WallTime now);
  // -> "REJECTED". ErrRejectionCode.
  base::Result<Record> Reject(const OperationID& id, std::string_view code, base::WallTime now);
  // "APPROVED" or "STARTING" -> "FAILED". ErrFailureCode.
  base::Result<Record> Fail(const OperationID& id, std::string_view code, base::WallTime now);
  // "STARTING" -> "OUTCOME_UNKNOWN". ErrUnknownOutcomeCode.
  base::Result<Record> OutcomeUnknown(const OperationID& id, std::string_view code,
                                      base::WallTime now);
  // "AWAITING_USER" or "APPROVED" -> "CANCELLED". ErrLocalCancelCode.
  base::Result<Record> CancelLocal(const OperationID& id, std::string_view code,
                                   base::WallTime now);
  base::Result<Record> MarkStarting(const OperationID& id, base::WallTime now);
  base::Result<Record> MarkConnected(const OperationID& id, base::WallTime now);
  // The owner's cancellation ("CONTROLLER_CANCELLED"); Status's errors first.
  base::Result<Record> Cancel(const AttachmentID& owner, const OperationID& id, base::WallTime now);

  // ---- Phone detach -----------------------------------------------------------------

  // True while any stored operation, whatever its owner, is open or in
  // "OUTCOME_UNKNOWN". Errors: ErrDetachAuthority (zero boot generation, no
  // or more than two targets, unset time); ErrDetachTarget;
  // ErrDetachTargetDuplicated; ErrDetachPersistenceUnavailable;
  // ErrDetachPersistenceRejected; ErrDetachRecordCorrupted.
  base::Result<bool> MobileDetachBlocked(const BootGeneration& boot,
                                         std::span<const AttachmentID> targets,
                                         base::WallTime now) override;

  // ---- Settlement and expiry --------------------------------------------------------

  // Settles the open operations a previous process left (see the header);
  // returns how many moved. Errors: ErrRecoveryTime; the first failing move's
  // (the moves before it stay).
  base::Result<std::size_t> RecoverAfterProcessRestart(base::WallTime now);
  // Moves pending requests past their expiry to "EXPIRED"; returns how many.
  base::Result<std::size_t> Expire(base::WallTime now);

  // ---- Reads (from storage, merged into the cache) ----------------------------------

  // Errors: ErrPersistenceUnavailable; ErrStoredRejected; ErrDurableCollision;
  // ErrOwnerRejected (not stored, or another owner's: not told apart).
  base::Result<Record> Status(const AttachmentID& owner, const OperationID& id);
  // Errors as Status, with ErrUnavailable for an operation not found.
  base::Result<Record> LocalStatus(const OperationID& id);
  // The events with a sequence above `after`, in history order.
  base::Result<std::vector<Event>> Events(const AttachmentID& owner, const OperationID& id,
                                          std::uint64_t after);
  // Cached pending requests by issue time, then identifier; expires nothing.
  std::vector<Record> LocalPending() const;
  // The stored (or cached) operation of `owner` under `key`, if any. Errors:
  // ErrPersistenceUnavailable; ErrStoredRejected; ErrDurableCollision;
  // ErrCacheRejected.
  base::Result<std::optional<Record>> LocalByIdempotencyCurrent(const AttachmentID& owner,
                                                                const IdempotencyKey& key);
  std::optional<Record> LocalByIdempotency(const AttachmentID& owner, const IdempotencyKey& key);

 private:
  using RequestKey = std::pair<AttachmentID, IdempotencyKey>;
  struct Moved {
    Record Next;
    AdmissionLease Lease;
  };
  struct Resolved {
    bool Found = false;
    AdmissionLease Lease;
    Record Stored;
    base::Error Err;
  };

  Broker(Persistence& persistence, std::shared_ptr<AdmissionOwners> owners, int limit,
         base::Random& random);
  friend base::Result<std::unique_ptr<Broker>> NewAt(Persistence* persistence, int limit,
                                                     base::WallTime now);

  base::Error recover();
  base::Error pruneSettled(base::WallTime now);
  // Drops operations storage no longer holds from the cache (mu_ held).
  void forgetLocked(const std::vector<OperationID>& dropped);
  bool checkStored(const Record& r) const;
  base::Result<Moved> transitionLocked(const Record& current, std::string_view next,
                                       const Options* effective, std::string_view code,
                                       base::WallTime now, bool systemMove);
  base::Result<Record> transition(const OperationID& id, std::string_view next,
                                  const Options* effective, std::string_view code,
                                  base::WallTime now);
  base::Result<Record> resolveKnownSubmitLocked(Record& cached, const Request& request,
                                                base::WallTime now, AdmissionLease& release);
  Resolved resolvePersistedSubmitLocked(const Request& request, const RequestKey& key,
                                        base::WallTime now);
  base::Result<std::optional<Record>> refreshByOperation(const OperationID& id);
  base::Result<Record> mergeDurable(const Record& stored);
  base::Result<std::size_t> settleLocked(base::WallTime now, bool restart);

  mutable std::shared_mutex mu_;
  std::map<RequestKey, OperationID> byKey_;
  std::map<OperationID, Record> records_;
  std::shared_ptr<AdmissionOwners> owners_;
  Persistence& persistence_;
  base::Random& random_;
  int maxPerOwner_;
};

// The broker over `persistence` with a per-owner limit of 1 to 32, settled at
// `now`: the cache is filled from storage, the previous process's open
// operations are settled, then settled requests past retention are dropped.
// Errors: ErrBrokerConfiguration; ErrAdmissionUnavailable; LoadAll's,
// unchanged; ErrRecoveryRejected; ErrDuplicateRecovered; ErrRecoveryTime; a
// settling move's; the retention's.
base::Result<std::unique_ptr<Broker>> NewAt(Persistence* persistence, int limit,
                                            base::WallTime now);
// NewAt with the system's wall-clock time.
base::Result<std::unique_ptr<Broker>> New(Persistence* persistence, int limit);

}  // namespace cspstartrequest
