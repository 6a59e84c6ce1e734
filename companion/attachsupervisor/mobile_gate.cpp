// The Mobile gate's operation admissions and its snapshot.
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "companion/attachsupervisor/companion_supervisor.h"

namespace attachsupervisor {

class operationAdmissionLease final : public OperationAdmissionLease {
 public:
  operationAdmissionLease(std::weak_ptr<CompanionSupervisor> supervisor, std::uint64_t id,
                          OperationAdmissionBinding binding)
      : supervisor_(std::move(supervisor)), id_(id), binding_(binding) {}

  OperationAdmissionBinding Binding() const override { return binding_; }

  void Release() override {
    std::call_once(once_, [this] {
      if (auto s = supervisor_.lock()) s->releaseAdmission(id_, this, binding_.Boot);
    });
  }

 private:
  const std::weak_ptr<CompanionSupervisor> supervisor_;
  const std::uint64_t id_;
  const OperationAdmissionBinding binding_;
  std::once_flag once_;
};

namespace {

bool knownDependency(EndpointDependency d) {
  return d == EndpointDependency::kCommon || d == EndpointDependency::kMobileOnly ||
         d == EndpointDependency::kCompanionOnly;
}

}  // namespace

base::Result<std::shared_ptr<OperationAdmissionLease>>
CompanionSupervisor::AcquireOperationAdmission(const OperationAdmissionBinding& binding) {
  if (binding.AttachmentID.IsZero() || binding.Boot.IsZero() ||
      !knownDependency(binding.Dependency))
    return base::Fail(ErrAdmissionBinding);
  std::unique_lock lock(mu_);
  if (!(binding.Boot == boot_) || !accepting()) return base::Fail(ErrAdmissionBoot);
  auto attachment = attachments_->Get(binding.AttachmentID);
  if (!attachment) return base::Fail(ErrAdmissionAttachment);
  if (!attachment->connectedSnapshot(boot_)) return base::Fail(ErrAdmissionNotConnected);
  if (binding.Dependency == EndpointDependency::kMobileOnly &&
      mobileGateState_ != MobileGateState::kOpen)
    return base::Fail(ErrMobileAdmissionClosed);
  const std::optional<std::uint64_t> id = mobileAdmissions_.TakeNumber();
  if (!id) return base::Fail(ErrAdmissionExhausted);
  auto lease = std::make_shared<operationAdmissionLease>(weak_from_this(), *id, binding);
  mobileAdmissions_.Add(*id, lease);
  return std::shared_ptr<OperationAdmissionLease>(lease);
}

void CompanionSupervisor::releaseAdmission(std::uint64_t id, const OperationAdmissionLease* lease,
                                           const attachsupervisor::BootGeneration& boot) {
  std::unique_lock lock(mu_);
  if (!(boot == boot_) || !mobileAdmissions_.Remove(id, lease)) return;
  mobileAdmissions_.SignalChanged();
}

MobileGateSnapshotResult CompanionSupervisor::MobileGateSnapshot() const {
  std::shared_lock lock(mu_);
  return {mobileGateState_, mobileGateGeneration_, boot_};
}

std::shared_ptr<const base::Signal> CompanionSupervisor::MobileAdmissionSignal() const {
  std::shared_lock lock(mu_);
  return mobileAdmissions_.Signal();
}

}  // namespace attachsupervisor
