#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"

#include <limits>

namespace commandbase {

namespace {
bool validPolicy(std::string_view policy) {
  return policy == kExitPolicyEnd || policy == kExitPolicyPark || policy == kExitPolicyWait;
}
}  // namespace

base::Result<std::shared_ptr<connectionLifecycle>> newConnectionLifecycle(std::string_view policy) {
  if (!validPolicy(policy)) return base::Fail(ErrExitPolicyRejected);
  return std::shared_ptr<connectionLifecycle>(new connectionLifecycle(std::string(policy)));
}

base::Result<std::shared_ptr<connectionLifecycle>> newMobileConnectionLifecycle(
    std::string_view policy, base::Duration startup) {
  if (!validPolicy(policy) || startup <= base::Duration::zero()) {
    return base::Fail(ErrExitPolicyRejected);
  }
  auto limit = cspcontinuous::NewLimit(startup);
  if (!limit) return base::Fail(limit.error());
  std::shared_ptr<connectionLifecycle> lifecycle(new connectionLifecycle(std::string(policy)));
  lifecycle->startupLimit_ = std::move(*limit);
  lifecycle->mobileStart_ = true;
  return lifecycle;
}

base::Result<std::shared_ptr<connectionLifecycle>> newMobileConnectionLifecycleUntil(
    std::string_view policy, base::WallTime startupEnd) {
  if (!validPolicy(policy) || startupEnd.IsZero()) return base::Fail(ErrExitPolicyRejected);
  std::shared_ptr<connectionLifecycle> lifecycle(new connectionLifecycle(std::string(policy)));
  lifecycle->startupEnd_ = startupEnd;
  lifecycle->mobileStart_ = true;
  return lifecycle;
}

std::uint64_t connectionLifecycle::admissionGeneration() {
  std::lock_guard lock(mu_);
  return generation_;
}

base::Error connectionLifecycle::connectedInGeneration(
    std::atomic<bool>* signal, std::optional<std::uint64_t> expectedGeneration) {
  std::lock_guard lock(mu_);
  if (parked_ || ended_ || (expectedGeneration && *expectedGeneration != generation_)) {
    return ErrClosedToNewConnections;
  }
  ++active_;
  seen_ = true;
  if (signal != nullptr) signal->store(true);
  return {};
}

void connectionLifecycle::parkLocked() {
  parked_ = true;
  ++generation_;
}

base::Result<connectionExitAction> connectionLifecycle::disconnected() {
  std::lock_guard lock(mu_);
  if (active_ <= 0) return base::Fail(ErrConnectionCountUnderflow);
  if (--active_ > 0) return connectionExitAction::kNone;
  if (policy_ == kExitPolicyEnd) {
    ended_ = true;
    return connectionExitAction::kEnd;
  }
  if (policy_ == kExitPolicyPark) {
    parkLocked();
    return connectionExitAction::kPark;
  }
  return connectionExitAction::kNone;
}

bool connectionLifecycle::mobileUnstartedLocked() const {
  return mobileStart_ && policy_ == kExitPolicyEnd && !seen_ && active_ == 0 && !ended_;
}

bool connectionLifecycle::startupExpired() {
  std::lock_guard lock(mu_);
  if (!mobileUnstartedLocked() || !startupLimit_) return false;
  if (startupLimit_->Remaining() > base::Duration::zero()) return false;
  ended_ = true;
  return true;
}

bool connectionLifecycle::startupExpired(base::WallTime now) {
  std::lock_guard lock(mu_);
  if (!mobileUnstartedLocked()) return false;
  if (startupLimit_) {
    if (startupLimit_->Remaining() > base::Duration::zero()) return false;
  } else if (!startupEnd_ || now < *startupEnd_) {
    return false;
  }
  ended_ = true;
  return true;
}

std::shared_ptr<cspcontinuous::Limit> connectionLifecycle::startupLimit() {
  std::lock_guard lock(mu_);
  return startupLimit_;
}

std::optional<base::WallTime> connectionLifecycle::startupEnd() {
  std::lock_guard lock(mu_);
  return startupEnd_;
}

bool connectionLifecycle::mobileOwnerClosedBeforeFirst() {
  std::lock_guard lock(mu_);
  if (!mobileUnstartedLocked()) return false;
  ended_ = true;
  return true;
}

bool connectionLifecycle::park() {
  std::lock_guard lock(mu_);
  if (parked_ || ended_) return false;
  parkLocked();
  return true;
}

bool connectionLifecycle::resume() {
  std::lock_guard lock(mu_);
  if (!parked_ || ended_) return false;
  parked_ = false;
  return true;
}

bool connectionLifecycle::yieldIfParked() {
  std::lock_guard lock(mu_);
  if (!parked_ || ended_ || active_ != 0) return false;
  ended_ = true;
  return true;
}

bool connectionLifecycle::isParked() {
  std::lock_guard lock(mu_);
  return parked_;
}

connectionLocalStatus connectionLifecycle::localStatus() {
  std::lock_guard lock(mu_);
  return {policy_, active_, parked_, seen_};
}

connectionLocalView connectionLifecycle::localView() {
  std::lock_guard lock(mu_);
  return {generation_, active_, parked_, ended_, seen_};
}

localAdmissionResult connectionLifecycle::setLocalAdmission(std::string_view kind,
                                                            std::uint64_t expectedGeneration) {
  std::lock_guard lock(mu_);
  if (ended_) return {false, "ended"};
  if (expectedGeneration != generation_) return {false, "stale"};
  if (kind == "park") {
    if (parked_) return {false, "unchanged"};
    // The generation cannot advance past its largest value.
    if (generation_ == std::numeric_limits<std::uint64_t>::max()) return {false, "stale"};
    parkLocked();
    return {true, "applied"};
  }
  if (kind == "resume") {
    if (!parked_) return {false, "unchanged"};
    parked_ = false;
    return {true, "applied"};
  }
  return {false, "rejected"};
}

base::Error lifecycleConnected(const std::shared_ptr<connectionLifecycle>& lifecycle,
                               std::atomic<bool>* signal,
                               std::optional<std::uint64_t> expectedGeneration) {
  if (!lifecycle) return ErrLifecycleUnavailable;
  return lifecycle->connectedInGeneration(signal, expectedGeneration);
}

base::Result<connectionExitAction> lifecycleDisconnected(
    const std::shared_ptr<connectionLifecycle>& lifecycle) {
  if (!lifecycle) return base::Fail(ErrLifecycleUnavailable);
  return lifecycle->disconnected();
}

bool lifecycleParked(const std::shared_ptr<connectionLifecycle>& lifecycle) {
  return lifecycle != nullptr && lifecycle->isParked();
}

}  // namespace commandbase
