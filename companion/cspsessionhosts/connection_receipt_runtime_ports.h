// The receipt projection's ports over a session host runtime: the lookup goes
// to the runtime's local access table, the snapshot to its supervisor, the
// application time to the runtime.
#pragma once

#include "companion/cspcompanionrecords/connection_receipt_projection.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspsessionhosts {

class runtimeConnectionReceiptPorts final : public cspcompanionrecords::ConnectionReceiptPorts {
 public:
  // `runtime` outlives the ports.
  explicit runtimeConnectionReceiptPorts(SessionHostRuntime& runtime) : runtime_(runtime) {}

  std::optional<cspcompanionrecords::LocalAccessReceiptRecord> LookupLocalAccessReceipt(
      const cspcompanionrecords::LocalAccessKey& key, base::WallTime at) const override;
  std::optional<attachsupervisor::ConnectedAttachmentSnapshot> ConnectedAttachmentSnapshot(
      const attachsupervisor::AttachmentID& id) const override;
  base::WallTime ApplicationTime(
      const attachsupervisor::CommittedApplicationBinding& binding) const override;

 private:
  SessionHostRuntime& runtime_;
};

}  // namespace cspsessionhosts
