// The supervisor steps serveCommitted takes (serve_supervisor.cpp): login
// adoption and the registration of the channel's runtime. Declared apart so
// that serve.cpp need not parse the supervisor's whole class.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/csploginflow/manager.h"

namespace base {
class Reader;
}  // namespace base
namespace attachsupervisor {
class ApplicationChannelRuntime;
class ApplicationConnectionLease;
class CompanionSupervisor;
struct AdoptedLogin;
struct AttachmentID;
struct ChannelID;
}  // namespace attachsupervisor

namespace cspapplicationruntime {

// The supervisor's AdoptCommittedMobileLoginWithLease when `viaMobile`, else
// its AdoptCommittedLoginWithLease.
base::Result<attachsupervisor::AdoptedLogin> adoptServedLogin(
    attachsupervisor::CompanionSupervisor& supervisor, bool viaMobile,
    const std::shared_ptr<attachsupervisor::ApplicationConnectionLease>& lease,
    const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff,
    const std::function<base::WallTime()>& clock, base::Reader* random);

// The supervisor's RegisterApplicationRuntime and UnregisterApplicationRuntime.
base::Error registerServedRuntime(
    attachsupervisor::CompanionSupervisor& supervisor,
    const attachsupervisor::AttachmentID& attachment, const attachsupervisor::ChannelID& channel,
    std::shared_ptr<attachsupervisor::ApplicationChannelRuntime> runtime);
void unregisterServedRuntime(attachsupervisor::CompanionSupervisor& supervisor,
                             const attachsupervisor::ChannelID& channel,
                             const attachsupervisor::ApplicationChannelRuntime* runtime);

}  // namespace cspapplicationruntime
