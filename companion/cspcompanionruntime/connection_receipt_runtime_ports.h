// The receipt projection's ports over a session host runtime: the lookup goes
// to the runtime's local access table, the snapshot to its supervisor, the
// application time to the runtime.
#pragma once

#include "companion/cspcompanionruntime/connection_receipt_projection.h"
#include "companion/cspcompanionruntime/session_host_runtime.h"

namespace cspcompanionruntime {

class runtimeConnectionReceiptPorts final : public ConnectionReceiptPorts {
 public:
  // `runtime` outlives the ports.
  explicit runtimeConnectionReceiptPorts(SessionHostRuntime& runtime) : runtime_(runtime) {}

  std::optional<LocalAccessReceiptRecord> LookupLocalAccessReceipt(
      const LocalAccessKey& key, base::WallTime at) const override;
  std::optional<attachsupervisor::ConnectedAttachmentSnapshot> ConnectedAttachmentSnapshot(
      const attachsupervisor::AttachmentID& id) const override;
  base::WallTime ApplicationTime(
      const attachsupervisor::CommittedApplicationBinding& binding) const override;

 private:
  SessionHostRuntime& runtime_;
};

}  // namespace cspcompanionruntime
