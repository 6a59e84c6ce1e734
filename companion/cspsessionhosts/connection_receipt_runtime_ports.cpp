#include "companion/cspsessionhosts/connection_receipt_runtime_ports.h"

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/call.h"
#include "companion/cspsessionhosts/local_access_record.h"
#include "companion/cspsessionhosts/local_access_table.h"

namespace cspsessionhosts {

std::optional<cspcompanionrecords::LocalAccessReceiptRecord>
runtimeConnectionReceiptPorts::LookupLocalAccessReceipt(
    const cspcompanionrecords::LocalAccessKey& key, base::WallTime at) const {
  auto view = runtime_.localAccess().LookupLocalAccessReceipt(key, at);
  if (!view) return std::nullopt;
  return cspcompanionrecords::LocalAccessReceiptRecord{view->Committed, std::move(view->Session),
                                                       view->ChannelKey, view->Channel,
                                                       std::move(view->Card)};
}

std::optional<attachsupervisor::ConnectedAttachmentSnapshot>
runtimeConnectionReceiptPorts::ConnectedAttachmentSnapshot(
    const attachsupervisor::AttachmentID& id) const {
  auto supervisor = runtime_.supervisor();
  if (!supervisor) return std::nullopt;
  return supervisor->ConnectedAttachmentSnapshot(id);
}

base::WallTime runtimeConnectionReceiptPorts::ApplicationTime(
    const attachsupervisor::CommittedApplicationBinding& binding) const {
  return runtime_.applicationTime(localAccessApplicationSnapshot(binding.Snapshot));
}

}  // namespace cspsessionhosts
