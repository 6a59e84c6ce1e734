#include "companion/csplocalpackage/mobile_status2_coordinator.h"

namespace csplocalpackage {

base::Result<csppostjoin::PreparedStatus2Reconciliation>
mobilePostJoinStatus2Coordinator::PrepareStatus2(const base::Context& ctx,
                                                 base::ByteView attachmentID, base::ByteView core,
                                                 base::WallTime now) {
  if (!owner) return base::Fail(ErrMobileStatus2PreparationRejected);
  const auto id = attachsupervisor::AttachmentID::FromBytes(attachmentID);
  if (!id || owner->claimMobilePrimary(*id)) return base::Fail(ErrMobileStatus2PreparationRejected);
  return owner->PrepareStatus2(ctx, attachmentID, core, now);
}

base::Error mobilePostJoinStatus2Coordinator::PublishStatus2(
    const base::Context& ctx, base::ByteView attachmentID,
    const csppostjoin::PreparedStatus2Reconciliation& prepared, base::ByteView reconciliation,
    base::WallTime now) {
  if (!owner) return ErrMobileStatus2PublicationRejected;
  return owner->PublishStatus2(ctx, attachmentID, prepared, reconciliation, now);
}

}  // namespace csplocalpackage
