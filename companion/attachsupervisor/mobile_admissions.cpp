#include "companion/attachsupervisor/mobile_admissions.h"

#include <utility>

namespace attachsupervisor {

MobileAdmissionTable::MobileAdmissionTable() : signal_(std::make_shared<base::Signal>()) {}

void MobileAdmissionTable::Reset() {
  leases_.clear();
  lastID_ = 0;
  signal_ = std::make_shared<base::Signal>();
}

std::optional<std::uint64_t> MobileAdmissionTable::TakeNumber() {
  const std::uint64_t id = lastID_ + 1;
  if (id == 0) return std::nullopt;
  lastID_ = id;
  return id;
}

void MobileAdmissionTable::Add(std::uint64_t id, std::shared_ptr<OperationAdmissionLease> lease) {
  leases_[id] = std::move(lease);
}

bool MobileAdmissionTable::Remove(std::uint64_t id, const OperationAdmissionLease* lease) {
  auto it = leases_.find(id);
  if (it == leases_.end() || it->second.get() != lease) return false;
  leases_.erase(it);
  return true;
}

void MobileAdmissionTable::SignalChanged() {
  if (signal_) signal_->Notify();
  signal_ = std::make_shared<base::Signal>();
}

}  // namespace attachsupervisor
