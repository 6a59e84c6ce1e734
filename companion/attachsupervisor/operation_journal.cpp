#include "companion/attachsupervisor/operation_journal.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "base/ct.h"
#include "companion/attachsupervisor/operation_journal_internal.h"
#include "companion/cspsupervisor/vault_errors.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspwire/cbor.h"

namespace attachsupervisor {

namespace journal_internal {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> values) {
  return std::ranges::find(values, v) != values.end();
}

bool SameAttachment(const cspsupervisor::AttachmentID& a, const attachsupervisor::AttachmentID& b) {
  return base::crypto::ConstantTimeEqual(a, b.bytes());
}

void Release(std::shared_ptr<OperationAdmissionLease>& lease) {
  if (lease) lease->Release();
  lease.reset();
}

}  // namespace journal_internal

namespace {

using namespace cspsupervisor;
using base::crypto::IsAllZero;
using journal_internal::OneOf;
using journal_internal::Release;
using journal_internal::SameAttachment;

bool SameDigest(const Hash32& a, const Hash32& b) { return base::crypto::ConstantTimeEqual(a, b); }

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
}  // namespace attachsupervisor
