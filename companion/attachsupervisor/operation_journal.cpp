#include "companion/attachsupervisor/operation_journal.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>

#include "base/ct.h"
#include "companion/cspsupervisor/vault_errors.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspwire/cbor.h"

namespace attachsupervisor {
namespace {

using namespace cspsupervisor;
using base::crypto::IsAllZero;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> values) {
  return std::ranges::find(values, v) != values.end();
}

bool OpenState(std::string_view s) {
  return OneOf(s, {kStateReserved, kStateQueued, kStateRunning, kStateCommitting, kStateAccepted});
}

bool SameDigest(const Hash32& a, const Hash32& b) { return base::crypto::ConstantTimeEqual(a, b); }

bool SameAttachment(const cspsupervisor::AttachmentID& a, const attachsupervisor::AttachmentID& b) {
  return base::crypto::ConstantTimeEqual(a, b.bytes());
}

// Every field of the request the stored record binds.
bool BoundFieldsMatch(const OperationRecord& r, const OperationRequest& q) {
  return SameDigest(r.CanonicalRequestDigest, q.CanonicalRequestDigest) &&
         r.GrantVersion == q.GrantVersion && SameDigest(r.ConsentRecordHash, q.ConsentRecordHash) &&
         SameDigest(r.EffectiveGrantHash, q.EffectiveGrantHash) &&
         r.DeadlineKind == q.DeadlineKind &&
         r.DeadlineUnixMS == q.Deadline.UnixMillis().value_or(0) && r.Mutating == q.Mutating &&
         r.EndpointDependency == q.EndpointDependency && r.RegistryVersion == q.RegistryVersion &&
         SameDigest(r.RegistryDigest, q.RegistryDigest);
}

// A stored record confirms the one held in memory.
bool Confirms(const base::Result<OperationReservation>& got, const OperationRecord& held) {
  return got && got->Found && got->Record.OperationID == held.OperationID &&
         got->Record.Version >= held.Version;
}

// A record as it was when reserved, the only form the persistence takes.
OperationRecord firstVersion(const OperationRecord& held) {
  OperationRecord first = held;
  first.State = std::string(kStateReserved);
  first.Version = 1;
  first.Receipt = {};
  first.FailureCode.clear();
  return first;
}

void Release(std::shared_ptr<OperationAdmissionLease>& lease) {
  if (lease) lease->Release();
  lease.reset();
}

}  // namespace

base::Error validateOperationRequestStructure(const OperationRequest& q, base::WallTime now) {
  if (q.AttachmentID.IsZero() || IsAllZero(q.IdempotencyKey) ||
      IsAllZero(q.CanonicalRequestDigest) || q.GrantVersion == 0 ||
      IsAllZero(q.ConsentRecordHash) || IsAllZero(q.EffectiveGrantHash) || q.Deadline.IsZero() ||
      now.IsZero())
    return ErrReservationRejected;
  if (!OneOf(q.DeadlineKind, {"accept_by", "execute_by", "controller_wait_until"}))
    return ErrDeadlineSemantics;
  if (!OneOf(q.EndpointDependency, {"common", "mobile_only", "companion_only"}) ||
      q.RegistryVersion == 0 || IsAllZero(q.RegistryDigest))
    return ErrEndpointDependency;
  return base::Error();
}

bool validOperationTransition(std::string_view from, std::string_view to, bool /*mutating*/,
                              bool evidence) {
  if (from == kStateReserved) return OneOf(to, {kStateQueued, kStateCancelled, kStateRejected});
  if (from == kStateQueued) return OneOf(to, {kStateRunning, kStateCancelled, kStateFailed});
  if (from == kStateRunning)
    return OneOf(to, {kStateCommitting, kStateFailed, kStateOutcomeUnknown}) ||
           (evidence && OneOf(to, {kStateAccepted, kStateCancelled}));
  if (from == kStateAccepted)
    return OneOf(to, {kStateCommitting, kStateFailed, kStateOutcomeUnknown}) ||
           (evidence && to == kStateCancelled);
  if (from == kStateCommitting)
    return (evidence && to == kStateCommitted) || to == kStateOutcomeUnknown;
  return false;
}

OperationJournal::OperationJournal(JournalPersistence& persistence, base::Reader* random,
                                   base::ContinuousClock& clock)
    : persistence_(persistence),
      retention_(dynamic_cast<operationJournalRetention*>(&persistence)),
      random_(random),
      clock_(clock) {}

base::Result<std::unique_ptr<OperationJournal>> NewOperationJournal(JournalPersistence* persistence,
                                                                    base::Reader* random,
                                                                    base::ContinuousClock& clock) {
  if (persistence == nullptr) return base::Fail(ErrJournalConfiguration);
  return std::make_unique<OperationJournal>(*persistence, random, clock);
}

base::Result<LookupResult> OperationJournal::LookupExact(const OperationRequest& request,
                                                         base::WallTime now) const {
  if (validateOperationRequestStructure(request, now)) return base::Fail(ErrLookupRejected);
  std::shared_lock lock(mu_);
  auto key = byKey_.find(Key{request.AttachmentID.bytes(), request.IdempotencyKey});
  if (key == byKey_.end()) return LookupResult{};
  const OperationRecord& held = records_.at(key->second);

  // The persistence takes only first versions: ask with the record as it was
  // reserved.
  auto got = persistence_.ReserveOperation(firstVersion(held), maxPerOwner_, false);
  if (!Confirms(got, held)) return base::Fail(ErrLookupUnavailable);
  if (!BoundFieldsMatch(got->Record, request)) return base::Fail(ErrIdempotencyCollision);
  return LookupResult{got->Record, true};
}

base::Result<ReserveResult> OperationJournal::Reserve(const OperationRequest& request,
                                                      base::WallTime now) {
  std::shared_ptr<OperationAdmissionLease> none;
  return reserve(request, now, none);
}

base::Result<ReserveResult> OperationJournal::ReserveWithAdmission(
    const OperationRequest& request, base::WallTime now,
    std::shared_ptr<OperationAdmissionLease> lease) {
  if (!lease) return base::Fail(ErrLeaseRequired);
  if (!request.Mutating) {
    Release(lease);
    return base::Fail(ErrLeaseRequired);
  }
  const OperationAdmissionBinding b = lease->Binding();
  if (!(b.AttachmentID == request.AttachmentID) || !b.Mutating ||
      String(b.Dependency) != request.EndpointDependency) {
    Release(lease);
    return base::Fail(ErrLeaseMismatch);
  }
  return reserve(request, now, lease);
}

base::Result<OperationReservation> OperationJournal::reserveDurably(const OperationRecord& record,
                                                                    bool mayCreate,
                                                                    base::WallTime now) {
  auto got = persistence_.ReserveOperation(record, maxPerOwner_, mayCreate);
  if (got || !mayCreate || retention_ == nullptr || !base::Is(got.error(), ErrQuotaExceeded))
    return got;
  // The persistence is short of space (or the attachment used its quota,
  // which giving back does not change): settled operations make room.
  auto deleted = retainLocked(now);
  if (!deleted) return base::Fail(deleted.error());
  if (*deleted == 0) return got;
  return persistence_.ReserveOperation(record, maxPerOwner_, mayCreate);
}

base::Result<ReserveResult> OperationJournal::reserve(
    const OperationRequest& request, base::WallTime now,
    std::shared_ptr<OperationAdmissionLease>& lease) {
  // Every way out releases the lease unless it was bound, after the lock.
  struct ReleaseAfter {
    std::shared_ptr<OperationAdmissionLease>& lease;
    ~ReleaseAfter() { Release(lease); }
  } releaseAfter{lease};

  if (base::Error err = validateOperationRequestStructure(request, now)) return base::Fail(err);
  std::unique_lock lock(mu_);
  const Key key{request.AttachmentID.bytes(), request.IdempotencyKey};

  if (auto known = byKey_.find(key); known != byKey_.end()) {
    OperationRecord& held = records_.at(known->second);
    // The persistence takes only first versions, whatever state the
    // operation has reached since: ask with the record as it was reserved.
    auto got = persistence_.ReserveOperation(firstVersion(held), maxPerOwner_, false);
    if (!Confirms(got, held)) return base::Fail(ErrDuplicateUnavailable);
    if (!SameDigest(got->Record.CanonicalRequestDigest, request.CanonicalRequestDigest))
      return base::Fail(ErrIdempotencyCollision);
    held = got->Record;
    ReserveResult out{held, true};
    lock.unlock();
    return out;
  }

  auto drawn = newRandom16(random_);
  if (!drawn) return base::Fail(drawn.error());
  OperationRecord record;
  record.OperationID = *drawn;
  record.AttachmentID = request.AttachmentID.bytes();
  record.IdempotencyKey = request.IdempotencyKey;
  record.CanonicalRequestDigest = request.CanonicalRequestDigest;
  record.GrantVersion = request.GrantVersion;
  record.ConsentRecordHash = request.ConsentRecordHash;
  record.EffectiveGrantHash = request.EffectiveGrantHash;
  record.DeadlineKind = request.DeadlineKind;
  record.DeadlineUnixMS = *request.Deadline.UnixMillis();  // checked: set
  record.Mutating = request.Mutating;
  record.State = std::string(kStateReserved);
  record.Version = 1;
  record.EndpointDependency = request.EndpointDependency;
  record.RegistryVersion = request.RegistryVersion;
  record.RegistryDigest = request.RegistryDigest;

  if (settledPastDeadlineLocked(now).size() >= kMaxSettledOperations)
    if (auto given = retainLocked(now); !given) return base::Fail(given.error());
  auto got = reserveDurably(record, request.Deadline > now, now);
  if (!got) return base::Fail(got.error());
  if (got->Found && !SameDigest(got->Record.CanonicalRequestDigest, request.CanonicalRequestDigest))
    return base::Fail(ErrIdempotencyCollision);

  const cspsupervisor::OperationID id = got->Record.OperationID;
  byKey_[key] = id;
  records_[id] = got->Record;
  if (!got->Found && lease) {
    if (admissions_.contains(id)) return base::Fail(ErrLeaseAlreadyBound);
    admissions_[id] = std::move(lease);
  }
  ReserveResult out{got->Record, got->Found};
  lock.unlock();
  return out;
}

OperationRecord* OperationJournal::findLocked(const AttachmentID& attachment,
                                              const OperationID& operation) {
  auto it = records_.find(operation.bytes());
  if (it == records_.end() || !SameAttachment(it->second.AttachmentID, attachment)) return nullptr;
  return &it->second;
}

const OperationRecord* OperationJournal::findLocked(const AttachmentID& attachment,
                                                    const OperationID& operation) const {
  return const_cast<OperationJournal*>(this)->findLocked(attachment, operation);
}

std::shared_ptr<OperationAdmissionLease> OperationJournal::takeAdmissionLocked(
    const cspsupervisor::OperationID& id) {
  auto it = admissions_.find(id);
  if (it == admissions_.end()) return nullptr;
  auto lease = std::move(it->second);
  admissions_.erase(it);
  return lease;
}

base::Result<OperationRecord> OperationJournal::Transition(const AttachmentID& attachment,
                                                           const OperationID& operation,
                                                           std::string_view state,
                                                           base::ByteView receipt,
                                                           std::string_view failureCode) {
  std::shared_ptr<OperationAdmissionLease> lease;
  OperationRecord next;
  {
    std::unique_lock lock(mu_);
    OperationRecord* held = findLocked(attachment, operation);
    if (held == nullptr) return base::Fail(ErrOperationOwner);
    if (!validOperationTransition(held->State, state, held->Mutating, !receipt.empty()))
      return base::Fail(ErrOperationTransition);
    if (receipt.size() > kMaxOperationReceipt || failureCode.size() > kMaxOperationFailureCode ||
        (state == kStateCommitted && receipt.empty()) ||
        (OneOf(state, {kStateFailed, kStateRejected, kStateOutcomeUnknown}) && failureCode.empty()))
      return base::Fail(ErrResultEvidence);

    next = *held;
    next.State = std::string(state);
    next.Receipt = cspwire::NullWhenEmpty<base::Bytes>(base::Bytes(receipt.begin(), receipt.end()));
    next.FailureCode = std::string(failureCode);
    ++next.Version;
    // The persistence stores records up to its own size; a larger one would
    // fail deep inside the write.
    auto encoded = cspwire::Marshal(next);
    if (!encoded || encoded->size() > kMaxEncodedOperationRecord)
      return base::Fail(ErrResultEvidence);

    if (base::Error err = persistence_.CompareAndSwap(held->Version, next)) return base::Fail(err);
    *held = next;
    if (terminalOperationState(next.State)) lease = takeAdmissionLocked(next.OperationID);
  }
  Release(lease);
  return next;
}

base::Result<OperationRecord> OperationJournal::Status(const AttachmentID& attachment,
                                                       const OperationID& operation) const {
  std::shared_lock lock(mu_);
  const OperationRecord* held = findLocked(attachment, operation);
  if (held == nullptr) return base::Fail(ErrOperationOwner);
  return *held;
}

OperationJournal::CancelResult OperationJournal::Cancel(const AttachmentID& attachment,
                                                        const OperationID& operation) {
  std::shared_ptr<OperationAdmissionLease> lease;
  OperationRecord next;
  {
    std::unique_lock lock(mu_);
    OperationRecord* held = findLocked(attachment, operation);
    if (held == nullptr) return {{}, ErrOperationOwner};
    if (OneOf(held->State, {kStateCommitted, kStateCommitting, kStateOutcomeUnknown}))
      return {*held, ErrNotRepresentable};
    if (!validOperationTransition(held->State, kStateCancelled, held->Mutating, false))
      return {{}, ErrCancellationRejected};
    next = *held;
    next.State = std::string(kStateCancelled);
    ++next.Version;
    if (base::Error err = persistence_.CompareAndSwap(held->Version, next)) return {{}, err};
    *held = next;
    lease = takeAdmissionLocked(next.OperationID);
  }
  Release(lease);
  return {next, base::Error()};
}

base::Result<OperationRecord> OperationJournal::Wait(
    const base::Context& ctx, const AttachmentID& attachment, const OperationID& operation,
    const std::function<bool(const OperationRecord&)>& predicate) {
  if (!predicate) return base::Fail(ErrWaitPredicate);
  for (;;) {
    auto record = Status(attachment, operation);
    if (!record) return record;
    if (predicate(*record)) return record;
    if (ctx.Done() || ctx.WaitFor(kWaitTick, clock_)) return base::Fail(ctx.Err());
  }
}

base::Error OperationJournal::Recover(std::vector<OperationRecord> records) {
  std::unique_lock lock(mu_);
  std::set<Key> seen;
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < records.size(); ++i) {
    OperationRecord& r = records[i];
    if (validateOperationRecordStructure(r)) return ErrRecoveryRecord;
    if (r.Mutating && (r.State == kStateRunning || r.State == kStateCommitting)) {
      r.State = std::string(kStateOutcomeUnknown);
      r.FailureCode = std::string(kRecoveryEffectUnproven);
      ++r.Version;
      marked.push_back(i);
    }
    const Key key{r.AttachmentID, r.IdempotencyKey};
    if (byKey_.contains(key) || !seen.insert(key).second) return ErrDuplicateRecoveredKey;
  }
  for (std::size_t i : marked)
    if (base::Error err = persistence_.CompareAndSwap(records[i].Version - 1, records[i]))
      return err;
  for (OperationRecord& r : records) {
    byKey_[Key{r.AttachmentID, r.IdempotencyKey}] = r.OperationID;
    records_[r.OperationID] = std::move(r);
  }
  return base::Error();
}

base::Error OperationJournal::Retain(base::WallTime now) {
  std::unique_lock lock(mu_);
  auto deleted = retainLocked(now);
  return deleted ? base::Error() : deleted.error();
}

std::vector<std::int64_t> OperationJournal::settledPastDeadlineLocked(base::WallTime now) const {
  std::vector<std::int64_t> deadlines;
  const std::int64_t nowMS = now.UnixMillis().value_or(0);
  for (const auto& [id, r] : records_)
    if (cspsupervisor::terminalOperationState(r.State) && r.State != kStateOutcomeUnknown &&
        r.DeadlineUnixMS < nowMS)
      deadlines.push_back(r.DeadlineUnixMS);
  return deadlines;
}

base::Result<std::size_t> OperationJournal::retainLocked(base::WallTime now) {
  // Without a reading of the clock nothing can be judged settled long enough.
  if (retention_ == nullptr || now.IsZero()) return std::size_t{0};
  const std::int64_t dayCutoff =
      now.UnixMillis().value_or(0) -
      std::chrono::duration_cast<std::chrono::milliseconds>(kOperationRetention).count();
  // Of the settled operations past their deadline, the latest stay (equal
  // deadlines at the edge all stay).
  std::int64_t cutoff = dayCutoff;
  std::vector<std::int64_t> deadlines = settledPastDeadlineLocked(now);
  if (deadlines.size() > kSettledOperationsKept) {
    auto kept = deadlines.begin() + (kSettledOperationsKept - 1);
    std::nth_element(deadlines.begin(), kept, deadlines.end(), std::greater<>());
    cutoff = std::max(cutoff, *kept);
  }
  auto deleted = retention_->GiveBackSettledOperations(cutoff, dayCutoff, now);
  if (!deleted) return base::Fail(deleted.error());
  for (const cspsupervisor::OperationID& id : *deleted) {
    auto it = records_.find(id);
    if (it == records_.end()) continue;
    byKey_.erase(Key{it->second.AttachmentID, it->second.IdempotencyKey});
    admissions_.erase(id);  // none: a bound lease leaves with the terminal change
    records_.erase(it);
  }
  return deleted->size();
}

base::Result<bool> OperationJournal::NoOutcomeUnknown(const AttachmentID& attachment) const {
  if (attachment.IsZero()) return base::Fail(ErrReadinessCheck);
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : records_)
    if (SameAttachment(r.AttachmentID, attachment) && r.State == kStateOutcomeUnknown &&
        r.EndpointDependency == "mobile_only")
      return false;
  return true;
}

base::Result<std::vector<OperationRecord>> OperationJournal::MobileDetachBlockers(
    std::span<const AttachmentID> owners) const {
  if (owners.empty() || owners.size() > 2) return base::Fail(ErrDetachOwnerSet);
  for (const AttachmentID& o : owners)
    if (o.IsZero()) return base::Fail(ErrDetachOwner);
  if (owners.size() == 2 && owners[0] == owners[1]) return base::Fail(ErrDetachOwnerDuplicated);
  std::vector<OperationRecord> out;
  std::shared_lock lock(mu_);
  // records_ is ordered by operation ID bytes.
  for (const auto& [id, r] : records_) {
    const bool owned = std::ranges::any_of(
        owners, [&](const AttachmentID& o) { return SameAttachment(r.AttachmentID, o); });
    if (owned && r.EndpointDependency == "mobile_only" &&
        !OneOf(r.State, {kStateCommitted, kStateFailed, kStateRejected, kStateCancelled}))
      out.push_back(r);
  }
  return out;
}

std::int64_t OperationJournal::reconciliationInventory(
    std::span<const AttachmentID> attachments) const {
  std::shared_lock lock(mu_);
  return openRecordsLocked(attachments);
}

std::optional<std::int64_t> OperationJournal::tryReconciliationInventory(
    std::span<const AttachmentID> attachments) const {
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return openRecordsLocked(attachments);
}

std::int64_t OperationJournal::openRecordsLocked(std::span<const AttachmentID> attachments) const {
  std::int64_t n = 0;
  for (const auto& [id, r] : records_) {
    if (!OpenState(r.State)) continue;
    if (std::ranges::any_of(
            attachments, [&](const AttachmentID& a) { return SameAttachment(r.AttachmentID, a); }))
      ++n;
  }
  return n;
}

}  // namespace attachsupervisor
