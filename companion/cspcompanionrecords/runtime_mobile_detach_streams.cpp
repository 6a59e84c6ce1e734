#include "companion/cspcompanionrecords/runtime_mobile_detach_streams.h"

#include <algorithm>
#include <utility>

#include "companion/attachsupervisor/vocabulary.h"

namespace cspcompanionrecords {

runtimeMobileDetachStreams::runtimeMobileDetachStreams(
    std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor,
    std::shared_ptr<cspendpointapi::Manager> endpointAPI, std::function<base::WallTime()> now)
    : supervisor_(std::move(supervisor)),
      endpointAPI_(std::move(endpointAPI)),
      now_(std::move(now)) {}

base::Result<std::vector<cspendpointcatalog::VaultStream*>>
runtimeMobileDetachStreams::CurrentMobileDetachStreams(
    const cspendpointcatalog::BootGeneration& boot) {
  if (!supervisor_ || !endpointAPI_ || !now_)
    return base::Fail(ErrCurrentMobileDetachStreamAuthority);
  const attachsupervisor::BootGeneration current = supervisor_->BootGeneration();
  if (std::all_of(boot.begin(), boot.end(), [](std::uint8_t b) { return b == 0; }) ||
      current.bytes() != boot)
    return base::Fail(ErrCurrentMobileDetachStreamAuthority);

  auto cached = endpointAPI_->CachedMobileDetachAttachments(boot);
  if (!cached) return base::Fail(cached.error());
  for (const cspendpointcatalog::AttachmentID& id : *cached) {
    const auto context = supervisor_->Attachment(attachsupervisor::AttachmentID(id));
    if (context && !attachsupervisor::Terminal(context->State())) continue;
    if (base::Error err = endpointAPI_->MarkMobileDetachAttachmentTerminal(id, boot, now_()))
      return base::Fail(err);
  }

  auto catalog = endpointAPI_->CurrentMobileDetachCatalogAttachments(boot);
  if (!catalog) return base::Fail(catalog.error());
  std::vector<attachsupervisor::AttachmentID> listed;
  listed.reserve(catalog->size());
  for (const auto& id : *catalog) listed.emplace_back(id);
  auto targets = supervisor_->CurrentMobileDetachTargetAttachments(current, listed);
  if (!targets) return base::Fail(targets.error());

  std::vector<cspendpointcatalog::VaultStream*> streams;
  streams.reserve(targets->size());
  for (const attachsupervisor::AttachmentID& id : *targets) {
    auto stream = endpointAPI_->MobileDetachStream(id.bytes(), boot);
    if (!stream) return base::Fail(stream.error());
    streams.push_back(stream->get());
  }
  return streams;
}

}  // namespace cspcompanionrecords
