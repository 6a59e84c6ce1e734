#include "companion/cspstartrequest/persistence.h"

namespace cspstartrequest {

void ReleaseAll(std::vector<AdmissionLease>& leases) {
  for (AdmissionLease& l : leases)
    if (l) l->Release();
  leases.clear();
}

base::Result<bool> AdmissionOwners::create(const OperationID& id, AdmissionLease lease,
                                           const Step& commit) {
  std::lock_guard lock(mu_);
  if (leases_.contains(id)) return base::Fail(ErrAdmissionTaken);
  if (base::Error err = commit()) return base::Fail(err);
  if (!lease) return false;
  leases_.emplace(id, std::move(lease));
  return true;
}

base::Result<AdmissionLease> AdmissionOwners::compareAndSwap(const OperationID& id, bool terminal,
                                                             const Step& commit) {
  std::lock_guard lock(mu_);
  if (base::Error err = commit()) return base::Fail(err);
  if (!terminal) return AdmissionLease();
  auto it = leases_.find(id);
  if (it == leases_.end()) return AdmissionLease();
  AdmissionLease out = std::move(it->second);
  leases_.erase(it);
  return out;
}

AdmissionLease AdmissionOwners::takeTerminal(std::string_view state, const OperationID& id) {
  if (!terminalState(state)) return nullptr;
  std::lock_guard lock(mu_);
  auto it = leases_.find(id);
  if (it == leases_.end()) return nullptr;
  AdmissionLease out = std::move(it->second);
  leases_.erase(it);
  return out;
}

base::Result<std::vector<Record>> AdmissionOwners::loadAll(const LoadStep& load) {
  if (!load) return base::Fail(ErrAdmissionLoad);
  std::lock_guard lock(mu_);
  return load();
}

void AdmissionOwners::CloseProcessScope() {
  std::vector<AdmissionLease> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, lease] : leases_) out.push_back(std::move(lease));
    leases_.clear();
  }
  ReleaseAll(out);
}

}  // namespace cspstartrequest
