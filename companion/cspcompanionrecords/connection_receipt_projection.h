// What a channel's connection receipt takes from the runtime: the
// controller's presentation card as the channel's local access record holds
// it, and the supervisor's connected snapshot of the channel's attachment.
//
// The runtime is reached through ConnectionReceiptPorts. The local access
// lookup runs under the runtime's local access lock and only there; the
// supervisor is asked after that lock is released, so the lock order
// (local access before the supervisor's lock) is never reversed and no
// supervisor call waits on the table.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/cspcompanionrecords/customer_runtime_application.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"

namespace cspcompanionrecords {

// What the receipt reads of one local access record.
struct LocalAccessReceiptRecord {
  bool Committed = false;
  csplocalaccess::Session Session;
  attachsupervisor::ChannelKey ChannelKey;
  attachsupervisor::ChannelID Channel;
  std::optional<csplocalaccess::PresentationCard> Card;
};

// The runtime as a receipt projection sees it. The local access table
// implements the lookup.
class ConnectionReceiptPorts {
 public:
  virtual ~ConnectionReceiptPorts() = default;
  // Under the runtime's local access lock: prunes the records at `at`, then
  // a copy of `key`'s record; none when local access is closed or there is
  // no such record.
  virtual std::optional<LocalAccessReceiptRecord> LookupLocalAccessReceipt(
      const LocalAccessKey& key, base::WallTime at) const = 0;
  // The supervisor's view of a connected attachment of this boot; none when
  // the runtime has no supervisor.
  virtual std::optional<attachsupervisor::ConnectedAttachmentSnapshot> ConnectedAttachmentSnapshot(
      const attachsupervisor::AttachmentID& id) const = 0;
  // The runtime's application time for a committed channel.
  virtual base::WallTime ApplicationTime(
      const attachsupervisor::CommittedApplicationBinding& binding) const = 0;
};

struct ConnectionReceiptProjection {
  // A copy of the record's card, only while it is valid at the application time.
  std::optional<csplocalaccess::PresentationCard> Card;
  attachsupervisor::ConnectedAttachmentSnapshot Snapshot;
};

// The receipt's projection for a channel whose session asked for a receipt.
// csplocalaccess::ErrSessionPolicyUnavailable ("target-local session policy
// unavailable") without ports, for an invalid session or one without the
// receipt wish, without a committed record whose session equals `session`
// in all four fields and whose channel key and channel are the binding's,
// and without a connected snapshot of the binding's attachment and boot.
base::Result<ConnectionReceiptProjection> connectionReceiptProjection(
    const ConnectionReceiptPorts* ports, const csplocalaccess::Session& session,
    const attachsupervisor::CommittedApplicationBinding& binding);

}  // namespace cspcompanionrecords
