#include "companion/cspapplicationruntime/readiness.h"

#include "base/ct.h"

namespace cspapplicationruntime {
namespace {

bool sameTarget(const EndpointChannelBinding& binding,
                const cspendpointcatalog::Snapshot& snapshot) {
  return snapshot.AttachmentID == binding.AttachmentID &&
         snapshot.BootGeneration == binding.BootGeneration;
}

}  // namespace

base::Result<bool> EndpointReadiness::MobileDetachReadiness(
    const base::Context& ctx, const EndpointChannelBinding& binding,
    const cspendpointcatalog::Snapshot& snapshot) const {
  if (!supervisor_ || ctx.Done() || !sameTarget(binding, snapshot)) {
    return base::Fail(ErrReadinessBindingRejected);
  }
  if (!mobileProductAvailable_) return false;
  return supervisor_->DirectCompanionReadiness(binding);
}

base::Result<std::shared_ptr<FinalizationLease>> EndpointReadiness::AcquireConfirmationFinalization(
    const base::Context& ctx, const EndpointChannelBinding& binding,
    const cspendpointcatalog::Snapshot& snapshot, base::WallTime now) const {
  if (!supervisor_ || ctx.Done() || now.IsZero() || !sameTarget(binding, snapshot)) {
    return base::Fail(ErrFinalizationBindingRejected);
  }
  auto lease = supervisor_->AcquireDirectCompanionFinalization(binding, now);
  if (!lease) return lease;
  if (!*lease) return base::Fail(ErrFinalizationBindingRejected);
  const auto hash = (*lease)->EffectiveGrantHash();
  const bool sameHash = base::crypto::ConstantTimeEqual(hash, binding.EffectiveGrantHash);
  if ((*lease)->GrantVersion() != binding.GrantVersion || !sameHash) {
    (*lease)->Release();
    return base::Fail(ErrFinalizationGrantChanged);
  }
  return lease;
}

}  // namespace cspapplicationruntime

#include "companion/attachsupervisor/application_handles.h"
#include "companion/attachsupervisor/attachment_operations.h"
#include "companion/attachsupervisor/companion_supervisor.h"

namespace cspapplicationruntime {
namespace {

class supervisorLease : public FinalizationLease {
 public:
  explicit supervisorLease(std::shared_ptr<attachsupervisor::ChannelFinalizationLease> lease)
      : lease_(std::move(lease)), snapshot_(lease_->Snapshot()) {}
  void Release() override { lease_->Release(); }
  std::uint64_t GrantVersion() const override { return snapshot_.GrantVersion; }
  std::array<std::uint8_t, 32> EffectiveGrantHash() const override {
    std::array<std::uint8_t, 32> out{};
    std::copy(snapshot_.EffectiveGrantHash.begin(), snapshot_.EffectiveGrantHash.end(),
              out.begin());
    return out;
  }

 private:
  std::shared_ptr<attachsupervisor::ChannelFinalizationLease> lease_;
  attachsupervisor::BindingSnapshot snapshot_;
};

class supervisorReadiness : public DirectCompanionSupervisor {
 public:
  explicit supervisorReadiness(std::weak_ptr<attachsupervisor::CompanionSupervisor> s)
      : supervisor_(std::move(s)) {}
  base::Result<bool> DirectCompanionReadiness(const EndpointChannelBinding& b) override {
    auto s = supervisor_.lock();
    if (!s) return base::Fail(attachsupervisor::ErrDirectReadinessUnavailable);
    return s->DirectCompanionReadiness(attachsupervisor::AttachmentID(b.AttachmentID),
                                       attachsupervisor::BootGeneration(b.BootGeneration),
                                       attachsupervisor::ChannelSlotID(b.ChannelSlotID),
                                       b.ChannelGeneration);
  }
  base::Result<std::shared_ptr<FinalizationLease>> AcquireDirectCompanionFinalization(
      const EndpointChannelBinding& b, base::WallTime now) override {
    auto s = supervisor_.lock();
    if (!s) return base::Fail(attachsupervisor::ErrDirectFinalizationUnavailable);
    auto lease = s->AcquireDirectCompanionFinalization(
        attachsupervisor::AttachmentID(b.AttachmentID),
        attachsupervisor::BootGeneration(b.BootGeneration),
        attachsupervisor::ChannelSlotID(b.ChannelSlotID), b.ChannelGeneration, now);
    if (!lease) return base::Fail(lease.error());
    if (!*lease) return base::Fail(attachsupervisor::ErrDirectFinalizationUnavailable);
    return std::shared_ptr<FinalizationLease>(std::make_shared<supervisorLease>(std::move(*lease)));
  }

 private:
  std::weak_ptr<attachsupervisor::CompanionSupervisor> supervisor_;
};

}  // namespace

std::shared_ptr<DirectCompanionSupervisor> SupervisorReadiness(
    std::weak_ptr<attachsupervisor::CompanionSupervisor> supervisor) {
  return std::make_shared<supervisorReadiness>(std::move(supervisor));
}

}  // namespace cspapplicationruntime
