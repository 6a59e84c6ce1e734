#include "companion/attachsupervisor/operation_journal_testing.h"

namespace attachsupervisor {

MemoryJournalPersistence::~MemoryJournalPersistence() = default;

base::Error MemoryJournalPersistence::CompareAndSwap(std::uint64_t previousVersion,
                                                     const cspsupervisor::OperationRecord& record) {
  std::lock_guard lock(mu_);
  if (cspsupervisor::validateOperationRecordStructure(record))
    return cspsupervisor::ErrVaultOperationRecord;
  if (failSwaps) return failSwaps;
  auto it = records_.find(record.OperationID);
  if (it == records_.end() || it->second.Version != previousVersion)
    return cspsupervisor::ErrCASConflict;
  it->second = record;
  ++swaps;
  return base::Error();
}

base::Result<cspsupervisor::OperationReservation> MemoryJournalPersistence::ReserveOperation(
    const cspsupervisor::OperationRecord& record, std::int64_t limit, bool mayCreate) {
  std::lock_guard lock(mu_);
  if (cspsupervisor::validateOperationRecordStructure(record) || record.Version != 1 || limit < 1)
    return base::Fail(cspsupervisor::ErrReservation);
  if (auto k = keys_.find(Key{record.AttachmentID, record.IdempotencyKey}); k != keys_.end())
    return cspsupervisor::OperationReservation{records_.at(k->second), true};
  if (!mayCreate) return base::Fail(cspsupervisor::ErrDeadlineExpired);
  std::uint64_t& used = quotas_[record.AttachmentID];
  if (used >= static_cast<std::uint64_t>(limit)) return base::Fail(cspsupervisor::ErrQuotaExceeded);
  ++used;
  keys_[Key{record.AttachmentID, record.IdempotencyKey}] = record.OperationID;
  records_[record.OperationID] = record;
  return cspsupervisor::OperationReservation{record, false};
}

base::Result<std::vector<cspsupervisor::OperationRecord>>
MemoryJournalPersistence::LoadOperationRecords() {
  std::lock_guard lock(mu_);
  std::vector<cspsupervisor::OperationRecord> out;
  for (const auto& [id, r] : records_) out.push_back(r);
  return out;
}

base::Result<std::vector<cspsupervisor::OperationID>>
MemoryJournalPersistence::DeleteSettledOperations(std::int64_t deadlineBeforeMS,
                                                  base::WallTime now) {
  return GiveBackSettledOperations(deadlineBeforeMS, deadlineBeforeMS, now);
}
base::Result<std::vector<cspsupervisor::OperationID>>
MemoryJournalPersistence::GiveBackSettledOperations(std::int64_t deadlineBeforeMS,
                                                    std::int64_t outcomeUnknownBeforeMS,
                                                    base::WallTime now) {
  std::lock_guard lock(mu_);
  if (now.IsZero()) return base::Fail(cspsupervisor::ErrRetention);
  std::vector<cspsupervisor::OperationID> out;
  for (auto it = records_.begin(); it != records_.end();) {
    const auto& r = it->second;
    const std::int64_t before =
        r.State == cspsupervisor::kStateOutcomeUnknown ? outcomeUnknownBeforeMS : deadlineBeforeMS;
    if (cspsupervisor::terminalOperationState(r.State) && r.DeadlineUnixMS < before) {
      out.push_back(r.OperationID);
      keys_.erase(Key{r.AttachmentID, r.IdempotencyKey});
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void MemoryJournalPersistence::Plant(const cspsupervisor::OperationRecord& r) {
  std::lock_guard lock(mu_);
  keys_[Key{r.AttachmentID, r.IdempotencyKey}] = r.OperationID;
  records_[r.OperationID] = r;
  ++quotas_[r.AttachmentID];
}
std::size_t MemoryJournalPersistence::Stored() {
  std::lock_guard lock(mu_);
  return records_.size();
}

namespace testing_util {

// A valid mutating "common" request of attachment `owner` for key `key`,
// its deadline at `deadlineMS`.
OperationRequest Request(std::uint8_t owner, std::uint16_t key, std::int64_t deadlineMS) {
  OperationRequest q;
  q.AttachmentID = AttachmentID(Bytes<32>(owner));
  q.IdempotencyKey = Bytes<32>(0x50);
  q.IdempotencyKey[30] = static_cast<std::uint8_t>(key >> 8);
  q.IdempotencyKey[31] = static_cast<std::uint8_t>(key);
  q.CanonicalRequestDigest = Bytes<32>(0x60);
  q.GrantVersion = 1;
  q.ConsentRecordHash = Bytes<32>(0x61);
  q.EffectiveGrantHash = Bytes<32>(0x62);
  q.DeadlineKind = "execute_by";
  q.Deadline = base::WallTime::FromUnixMillis(deadlineMS);
  q.Mutating = true;
  q.EndpointDependency = "common";
  q.RegistryVersion = 1;
  q.RegistryDigest = Bytes<32>(0x63);
  return q;
}

std::shared_ptr<CountingLease> LeaseFor(const OperationRequest& q) {
  OperationAdmissionBinding b;
  b.AttachmentID = q.AttachmentID;
  b.Dependency = *Parse<EndpointDependency>(q.EndpointDependency);
  b.Mutating = true;
  return std::make_shared<CountingLease>(b);
}

}  // namespace testing_util
}  // namespace attachsupervisor
