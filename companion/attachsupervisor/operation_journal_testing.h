// Test support for the operation journal (tests and benchmarks only): an
// in-memory journal persistence with the vault's contract (first versions
// only, lifetime quota per attachment, compare-and-swap on the version, load
// sorted by operation ID, retention that keeps the quotas), a counting
// admission lease and a request builder.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ct.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/cspsupervisor/persistence.h"
#include "companion/cspsupervisor/vault_errors.h"

namespace attachsupervisor {

class MemoryJournalPersistence final : public cspsupervisor::JournalPersistence,
                                       public cspsupervisor::operationJournalLoader,
                                       public cspsupervisor::operationJournalRetention {
 public:
  ~MemoryJournalPersistence() override;
  base::Error CompareAndSwap(std::uint64_t previousVersion,
                             const cspsupervisor::OperationRecord& record) override;
  base::Result<cspsupervisor::OperationReservation> ReserveOperation(
      const cspsupervisor::OperationRecord& record, std::int64_t limit, bool mayCreate) override;
  base::Result<std::vector<cspsupervisor::OperationRecord>> LoadOperationRecords() override;
  base::Result<std::vector<cspsupervisor::OperationID>> DeleteSettledOperations(
      std::int64_t deadlineBeforeMS, base::WallTime now) override;
  base::Result<std::vector<cspsupervisor::OperationID>> GiveBackSettledOperations(
      std::int64_t deadlineBeforeMS, std::int64_t outcomeUnknownBeforeMS,
      base::WallTime now) override;

  // A record as a test plants it, bypassing every check.
  void Plant(const cspsupervisor::OperationRecord& r);
  std::size_t Stored();

  base::Error failSwaps;  // set before use; not changed while in use
  std::atomic<int> swaps{0};

 private:
  using Key = std::pair<cspsupervisor::AttachmentID, Hash32>;
  std::mutex mu_;
  std::map<Key, cspsupervisor::OperationID> keys_;
  std::map<cspsupervisor::OperationID, cspsupervisor::OperationRecord> records_;
  std::map<cspsupervisor::AttachmentID, std::uint64_t> quotas_;
};

// A lease that counts its releases.
class CountingLease final : public OperationAdmissionLease {
 public:
  explicit CountingLease(OperationAdmissionBinding binding) : binding_(std::move(binding)) {}
  OperationAdmissionBinding Binding() const override { return binding_; }
  void Release() override { ++releases; }
  std::atomic<int> releases{0};

 private:
  OperationAdmissionBinding binding_;
};

namespace testing_util {

template <std::size_t N>
std::array<std::uint8_t, N> Bytes(std::uint8_t b) {
  std::array<std::uint8_t, N> out{};
  out.fill(b);
  return out;
}

// A valid mutating "common" request of attachment `owner` for key `key`,
// its deadline at `deadlineMS`.
OperationRequest Request(std::uint8_t owner, std::uint16_t key,
                         std::int64_t deadlineMS = 1750000060000);

std::shared_ptr<CountingLease> LeaseFor(const OperationRequest& q);

inline OperationID IDOf(const cspsupervisor::OperationRecord& r) {
  return OperationID(r.OperationID);
}
inline AttachmentID OwnerOf(const cspsupervisor::OperationRecord& r) {
  return AttachmentID(r.AttachmentID);
}

}  // namespace testing_util
}  // namespace attachsupervisor
