// The local person's answer: durable first (the consent authority commits),
// then applied only to the very attachment of the same boot.
#include "base/clock.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcontinuous/projection.h"

namespace attachsupervisor {

base::Result<EffectiveConsent> CompanionSupervisor::Authorize(
    const AttachmentID& id, const ConsentRequest& request,
    std::span<const base::WallTime> maintenance) {
  if (maintenance.size() > 1) return base::Fail(ErrMaintenanceTime);
  const base::WallTime anchor = maintenance.empty() ? request.AuthorizedAt : maintenance.front();
  // Reads the anchor once and then advances with continuous time, so a
  // wall-clock change after the consent cannot stretch or shorten it.
  auto clock = cspcontinuous::NewProjection([anchor] { return anchor; });
  if (!clock) return base::Fail(clock.error());
  auto target = attachmentSnapshotForCurrentBoot(id);
  if (!target) return base::Fail(target.error());

  std::shared_ptr<cspcontinuous::Projection> projection = *clock;
  const ConsentApply apply = [&](const EffectiveConsent& consent) {
    return withExpectedAttachment(
        target->Context, target->Boot,
        [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator& resources) -> base::Error {
          const base::WallTime reading = projection->Now();
          if (reading.IsZero()) return ErrOriginalConsentExpired;
          if (consent.Lifetime == "bounded" && !(reading < consent.AuthorizationExpiry))
            return ErrOriginalConsentExpired;
          if (base::Error err = a.authorize(consent)) return err;
          auto installed = a.installMaintenance(projection);
          resources.setMaintenanceClock(a.ID, [installed] { return installed->Now(); });
          return base::Error();
        });
  };
  return consent_->authorizeWithApply(target->Context.get(), apply, request);
}

base::Error CompanionSupervisor::Deny(const AttachmentID& id, std::string_view reason) {
  auto target = attachmentSnapshotForCurrentBoot(id);
  if (!target) return target.error();
  const DenialApply apply = [&]() {
    return withExpectedAttachment(
        target->Context, target->Boot,
        [reason](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) {
          return a.deny(reason);
        });
  };
  if (base::Error err = consent_->denyWithApply(target->Context.get(), reason,
                                                base::SystemWallClock().Now(), apply))
    return err;
  afterAttachmentTerminal();
  return base::Error();
}

}  // namespace attachsupervisor
