#include "companion/accountsignin/account_state.h"

namespace accountsignin {

base::Error accountGeneration::commit(std::uint64_t expected, const accountIdentity& identity,
                                      const std::function<base::Error()>& save) {
  mu_.Lock();
  accountLockGuard held(mu_);
  return commitLocked(expected, identity, save);
}

base::Error accountGeneration::commitLocked(std::uint64_t expected, const accountIdentity& identity,
                                            const std::function<base::Error()>& save) {
  if (expected == 0 || expected != generation_ || !save || identity.issuer.empty() ||
      identity.subject.empty() || identity.thumbprint.empty())
    return ErrContextChanged;
  if (!identity_.empty() && identity_ != identity) return ErrContextChanged;
  if (save()) return ErrServiceUnavailable;
  identity_ = identity;
  return base::Error();
}

bool accountGeneration::current(std::uint64_t generation, const accountIdentity& identity) {
  mu_.Lock();
  accountLockGuard held(mu_);
  return !identity.empty() && generation == generation_ && identity == identity_;
}

base::Error accountGeneration::logoutCurrent(const std::optional<accountSnapshot>& snapshot,
                                             const std::function<base::Error()>& action) {
  mu_.Lock();
  accountLockGuard held(mu_);
  if (snapshot && (snapshot->generation != generation_ || snapshot->identity != identity_))
    return ErrContextChanged;
  ++generation_;
  identity_ = accountIdentity();
  if (!action) return ErrServiceUnavailable;
  return action();
}

std::uint64_t accountGeneration::advance() {
  mu_.Lock();
  accountLockGuard held(mu_);
  return advanceLocked();
}

std::uint64_t accountGeneration::advanceLocked() {
  ++generation_;
  identity_ = accountIdentity();
  return generation_;
}

accountSnapshot accountGeneration::snapshot() {
  mu_.Lock();
  accountLockGuard held(mu_);
  return accountSnapshot{generation_, identity_};
}

}  // namespace accountsignin
