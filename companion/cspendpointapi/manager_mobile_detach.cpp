// The manager's part in a phone's detach: the attachment streams it may
// publish on, the attachments it knows of, and their terminal state.
#include <algorithm>
#include <memory>
#include <vector>

#include "base/ct.h"
#include "companion/cspendpointapi/manager.h"
#include "companion/cspendpointcatalog/mobile_detach.h"

namespace cspendpointapi {
namespace {

using cspendpointcatalog::VaultStream;

bool zero(base::ByteView v) { return base::crypto::IsAllZero(v); }

}  // namespace

base::Result<std::shared_ptr<VaultStream>> Manager::MobileDetachStream(
    const AttachmentID& attachment, const BootGeneration& boot) {
  if (!store_.present() || zero(attachment) || zero(boot)) return base::Fail(ErrStreamAuthority);
  return streamFor(attachment, boot, now_());
}

base::Result<std::vector<AttachmentID>> Manager::CachedMobileDetachAttachments(
    const BootGeneration& boot) {
  if (zero(boot)) return base::Fail(ErrRetirementInventory);
  std::vector<AttachmentID> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, _] : streams_)
    if (key.Boot == boot) out.push_back(key.Attachment);
  // Byte order, which is the order of their lower-case hexadecimal texts.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<AttachmentID>> Manager::CurrentMobileDetachCatalogAttachments(
    const BootGeneration& boot) {
  if (!store_.present() || zero(boot)) return base::Fail(ErrMobileDetachInventory);
  return cspendpointcatalog::CurrentMobileDetachCatalogAttachments(store_, boot);
}

base::Error Manager::MarkMobileDetachAttachmentTerminal(const AttachmentID& attachment,
                                                        const BootGeneration& boot,
                                                        base::WallTime now) {
  if (zero(attachment) || zero(boot) || now.IsZero()) return ErrTerminalTransition;
  std::shared_ptr<VaultStream> stream;
  {
    std::lock_guard lock(mu_);
    auto found = streams_.find(streamKey{attachment, boot});
    if (found == streams_.end()) return ErrTerminalStream;
    stream = found->second;
  }
  auto event = cspendpointcatalog::PublishWithRetention(*stream, "mobile",
                                                        cspendpointcatalog::kStateDetached,
                                                        cspendpointcatalog::kReasonRevoked, now);
  if (!event && !base::Is(event.error(), cspendpointcatalog::ErrAvailabilityUnchanged))
    return event.error();
  return {};
}

}  // namespace cspendpointapi
