// The serve loop of the `mobile-product-host` command.
//
// serveMobileProductProcess activates the Mobile-routed Login host, runs
// three workers beside itself (direct invitations; Mobile-routed logins and
// detach control, the two owner-bound ones) and waits for the first of seven
// sources: the end of its context, the start-up signal, an exit action of
// the connection lifecycle, a local control word from the parent, the close
// of the Mobile owner, a worker's result and an action of the local window.
// It ends the run with a local-end request to the parent that carries a
// reason ("first_connection_failed", "last_connection_ended"), or with an
// error.
//
// While the Mobile owner is connected the end of any worker ends the run.
// Once the owner has closed, the owner scope (the login and detach workers)
// is cancelled, their expected ends keep the run going and the Login host is
// retired once, after the second of them; the direct invitations worker
// goes on as its own rules allow.
//
// Tasks: the loop runs on its caller's task and alone owns its state; each
// worker runs on a task of its own and hands the loop exactly one result
// (the results queue has room for all three). The loop waits on one wake-up
// that every source notifies, then looks at each source without waiting.
// Lines for the person at the computer go to the environment's line writer
// (standard error).
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_host_environment.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_process.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"

namespace mobilehost {

inline const base::FixedError ErrMobileProductUnavailable{
    "Mobile-started Companion product unavailable"};

inline constexpr std::string_view kMobileParkedLine =
    "Companion parked. New connections are closed; existing sessions continue. Press P locally "
    "to resume admission.";
inline constexpr std::string_view kMobileResumedLine =
    "Companion resumed locally. New connections require fresh approval.";
inline constexpr std::string_view kMobileLANResumeFailedLine =
    "Companion LAN listener could not resume: ";

inline constexpr base::Duration kMobileLocalEndWait = std::chrono::seconds(5);

// The three workers the loop runs; an empty member runs the real worker.
struct mobileServeWorkers {
  std::function<base::Error(const base::Context&, std::function<base::Error()> activate)> direct;
  std::function<base::Error(const base::Context&, std::function<base::Error()> connected,
                            std::function<void()> disconnected)>
      login;
  std::function<base::Error(const base::Context&)> detach;
};

// `events` may be absent: then there is no lifecycle, no exit action, no
// start-up signal, no local control and no local window action.
base::Error serveMobileProductProcess(
    const base::Context& ctx, const std::shared_ptr<mobileProductProcess>& process,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane,
    const std::shared_ptr<mobileProductConnectionEvents>& events,
    const mobileHostEnvironment& env = {}, mobileServeWorkers workers = {});

}  // namespace mobilehost
