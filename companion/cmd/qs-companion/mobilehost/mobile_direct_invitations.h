// The direct invitations worker of the Mobile-started host.
//
// It keeps one direct offer at a time waiting for a controller: the process
// prepares a guide, a run task of its own runs it (runDirect), the
// connection information goes to the parent when the run's route is
// published, and the parent hears "connected" when the first controller is
// in and "not connected" when the last one has gone. At most two runs are
// live (one connected, one pending). A controller of a direct offer is asked
// about locally, never through the parent. The worker answers the parent's
// direct invitation requests with the current invitation code and follows
// the Mobile owner's close and the parking and resuming of admission.
//
// After the owner closed: without a lifecycle, or with the exit policy
// "end", no new offer is made and the worker returns once no run is live;
// with "park" or "wait" offers go on, reached through the local guide only.
//
// Tasks: the worker's task owns its state; each run has its own task, which
// only sends events (the queue has room for every event two runs can send)
// and sets its admitted flag through the lifecycle. On return the worker
// cancels the offers, waits for every run task and retires the local guide.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_host_environment.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_process.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"

namespace mobilehost {

inline const base::FixedError ErrMobilePublicationFailed{
    "Mobile-started Companion publication failed"};

inline constexpr std::string_view kMobileDirectNotApprovedLine =
    "Connection not approved on this computer. Check the Companion approval dialog and retry. No "
    "remote access was granted.";

inline constexpr base::Duration kMobileDirectRetryPause = std::chrono::seconds(1);
inline constexpr base::Duration kMobileDirectInvalidateWait = std::chrono::seconds(120);

// `activate` reopens the Mobile-routed Login host (the serve loop's
// activation callback); `events` and `prepared` may be absent.
base::Error serveMobileDirectInvitations(
    const base::Context& ctx, const std::shared_ptr<mobileProductProcess>& process,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    std::function<base::Error()> activate,
    const std::shared_ptr<mobileProductConnectionEvents>& events,
    std::optional<MobileProductConnectionGuide> prepared, const mobileHostEnvironment& env = {});

// True when the lane's owner-closed signal has fired, without waiting.
bool mobileProductOwnerHasClosed(const std::shared_ptr<mobilelane::MobileProductControlLane>& lane);

// The confirmation factory of one direct run: consents asked of the person
// at this computer for the grant's window, on a copy of `guide`.
mobileDirectConfirmationFactory mobileProductDirectConfirmationFactory(
    const MobileProductConnectionGuide& guide,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane, const base::Context& run,
    const mobileHostEnvironment& env = {});

}  // namespace mobilehost
