// The operation journal's recovery of stored records, its retention of
// settled ones and its queries over open records (outcome unknown, mobile
// detach blockers, the reconciliation inventory).
#include <algorithm>
#include <mutex>
#include <set>

#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/operation_journal_internal.h"

namespace attachsupervisor {
namespace {

using namespace cspsupervisor;
using journal_internal::OneOf;
using journal_internal::SameAttachment;

bool OpenState(std::string_view s) {
  return OneOf(s, {kStateReserved, kStateQueued, kStateRunning, kStateCommitting, kStateAccepted});
}

}  // namespace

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
