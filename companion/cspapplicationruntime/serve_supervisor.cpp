// The supervisor steps of serveCommitted.
#include "companion/cspapplicationruntime/serve_supervisor_internal.h"

#include <utility>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/login_adoption.h"

namespace cspapplicationruntime {

base::Result<attachsupervisor::AdoptedLogin> adoptServedLogin(
    attachsupervisor::CompanionSupervisor& supervisor, bool viaMobile,
    const std::shared_ptr<attachsupervisor::ApplicationConnectionLease>& lease,
    const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff,
    const std::function<base::WallTime()>& clock, base::Reader* random) {
  return viaMobile ? supervisor.AdoptCommittedMobileLoginWithLease(lease, handoff, clock, random)
                   : supervisor.AdoptCommittedLoginWithLease(lease, handoff, clock, random);
}

base::Error registerServedRuntime(
    attachsupervisor::CompanionSupervisor& supervisor,
    const attachsupervisor::AttachmentID& attachment, const attachsupervisor::ChannelID& channel,
    std::shared_ptr<attachsupervisor::ApplicationChannelRuntime> runtime) {
  return supervisor.RegisterApplicationRuntime(attachment, channel, std::move(runtime));
}

void unregisterServedRuntime(attachsupervisor::CompanionSupervisor& supervisor,
                             const attachsupervisor::ChannelID& channel,
                             const attachsupervisor::ApplicationChannelRuntime* runtime) {
  supervisor.UnregisterApplicationRuntime(channel, runtime);
}

}  // namespace cspapplicationruntime
