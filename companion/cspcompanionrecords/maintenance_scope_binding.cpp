#include "companion/cspcompanionrecords/maintenance_scope_binding.h"

#include <mutex>

namespace cspcompanionrecords {

class maintenanceScopeBinding {
 public:
  base::WallTime authorizedAt;
  base::WallTime expiresAt;
  std::shared_ptr<cspcontinuous::Projection> clock;
  std::shared_ptr<cspcontinuous::Limit> lifetime;
};

base::Error MaintenanceScopeBinding::Validate() const {
  if (!inner_ || !inner_->clock || !inner_->lifetime || inner_->authorizedAt.IsZero() ||
      !(inner_->expiresAt > inner_->authorizedAt)) {
    return ErrMaintenanceScopeUnavailable;
  }
  if (auto remaining = inner_->lifetime->RemainingChecked(); !remaining) return remaining.error();
  const base::WallTime now = inner_->clock->Now();
  if (now.IsZero() || !(inner_->expiresAt > now)) return ErrMaintenanceScopeExpired;
  return {};
}

base::WallTime MaintenanceScopeBinding::Now() const {
  if (Validate()) return base::WallTime();
  return inner_->clock->Now();
}

base::Result<MaintenanceScopeLocalValues> MaintenanceScopeBinding::LocalValues() const {
  if (base::Error err = Validate()) return base::Fail(err);
  MaintenanceScopeBinding self = *this;
  return MaintenanceScopeLocalValues{inner_->expiresAt, [self] { return self.Now(); }};
}

base::Result<std::string> MaintenanceScopeBinding::MarshalJSON() const {
  return base::Fail(ErrMaintenanceScopeNotSerializable);
}

bool MaintenanceScopeBinding::Matches(const std::shared_ptr<cspcontinuous::Limit>& lifetime,
                                      base::WallTime authorizedAt, base::WallTime expiry) const {
  return inner_ && inner_->lifetime && inner_->lifetime == lifetime &&
         inner_->authorizedAt == authorizedAt && inner_->expiresAt == expiry;
}

base::Result<MaintenanceScopeBinding> newMaintenanceScopeBinding(
    base::WallTime authorizedAt, base::WallTime expiry,
    std::shared_ptr<cspcontinuous::Limit> lifetime, std::shared_ptr<continuous::Clock> clock) {
  if (!clock) {
    auto system = continuous::NewSystemClock();
    if (!system) return base::Fail(system.error());
    clock = std::move(*system);
  }
  auto inner = std::make_shared<maintenanceScopeBinding>();
  inner->authorizedAt = authorizedAt;
  inner->expiresAt = expiry;
  // Without an authorisation time there is nothing to project from; the
  // binding is then refused as unavailable rather than as a clock failure.
  if (!authorizedAt.IsZero()) {
    auto projection =
        cspcontinuous::newProjection(std::move(clock), [authorizedAt] { return authorizedAt; });
    if (!projection) return base::Fail(projection.error());
    inner->clock = std::move(*projection);
  }
  inner->lifetime = std::move(lifetime);
  MaintenanceScopeBinding binding(std::move(inner));
  if (base::Error err = binding.Validate()) return base::Fail(err);
  return binding;
}

base::Result<MaintenanceScopeBinding> currentMaintenanceScopeBinding(
    const MaintenanceScopeBinding& binding, const std::shared_ptr<cspcontinuous::Limit>& lifetime,
    base::WallTime authorizedAt, base::WallTime expiry) {
  if (!binding.Matches(lifetime, authorizedAt, expiry))
    return base::Fail(ErrMaintenanceScopePolicyChanged);
  if (base::Error err = binding.Validate()) return base::Fail(err);
  return binding;
}

base::Result<OwnedMaintenanceScopeCaller> withOwnedMaintenanceScopeCaller(
    const std::shared_ptr<linkapi::Caller>& caller,
    const std::shared_ptr<cspcontinuous::Limit>& lifetime,
    const std::function<base::Result<MaintenanceScopeBinding>()>& binding) {
  auto* factory = dynamic_cast<maintenanceScopeCallerFactory*>(caller.get());
  if (factory == nullptr) return OwnedMaintenanceScopeCaller{caller, [] {}};
  if (!lifetime) return base::Fail(cspcontinuous::ErrLifetimeUnavailable);
  if (auto remaining = lifetime->RemainingChecked(); !remaining)
    return base::Fail(remaining.error());
  auto scope =
      binding ? binding()
              : base::Result<MaintenanceScopeBinding>(base::Fail(ErrMaintenanceScopePolicyChanged));
  if (!scope) return base::Fail(scope.error());

  auto [owned, failed] = factory->NewMaintenanceScopeCaller(*scope);
  if (!owned || owned == caller) return base::Fail(ErrIndependentMaintenanceOwner);
  auto* closer = dynamic_cast<maintenanceScopeCallerCloser*>(owned.get());
  if (closer == nullptr) return base::Fail(ErrMaintenanceOwnerCleanup);
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> cleanup = [once, owned] {
    std::call_once(*once, [&] { dynamic_cast<maintenanceScopeCallerCloser&>(*owned).Close(); });
  };
  if (failed) {
    cleanup();
    return base::Fail(ErrMaintenanceScopeOwner);
  }
  if (base::Error err = scope->Validate()) {
    cleanup();
    return base::Fail(err);
  }
  return OwnedMaintenanceScopeCaller{std::move(owned), std::move(cleanup)};
}

}  // namespace cspcompanionrecords
