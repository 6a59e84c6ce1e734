#include "companion/cspcompanionrecords/connection_receipt_projection.h"

namespace cspcompanionrecords {

base::Result<ConnectionReceiptProjection> connectionReceiptProjection(
    const ConnectionReceiptPorts* ports, const csplocalaccess::Session& session,
    const attachsupervisor::CommittedApplicationBinding& binding) {
  const auto unavailable = [] { return base::Fail(csplocalaccess::ErrSessionPolicyUnavailable); };
  if (ports == nullptr || !session.Valid() || !session.ConnectionReceipt) return unavailable();
  const base::WallTime at = ports->ApplicationTime(binding);
  // The lookup holds the local access lock; nothing else here does.
  auto record = ports->LookupLocalAccessReceipt(localAccessKeyOf(binding.Snapshot), at);
  if (!record || !record->Committed || !(record->Session == session) ||
      !(record->ChannelKey == binding.Handle) || !(record->Channel == binding.ChannelID))
    return unavailable();
  ConnectionReceiptProjection out;
  out.Card = csplocalaccess::presentationCardAt(record->Card, at);
  auto snapshot = ports->ConnectedAttachmentSnapshot(binding.AttachmentID);
  if (!snapshot || !(snapshot->ID == binding.AttachmentID) ||
      !(snapshot->BootGeneration == binding.Snapshot.BootGeneration))
    return unavailable();
  out.Snapshot = *std::move(snapshot);
  return out;
}

}  // namespace cspcompanionrecords
