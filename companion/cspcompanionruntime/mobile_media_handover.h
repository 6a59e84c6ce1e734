// The media handover of the phone-owned product: the phone owner asks that
// the media rights (screen view or interactive control) move between the
// owner's own session carried by the phone (its owner stream ID) and a
// controller's direct session (its direct session ID). The local person is
// asked within the phone's time limit, unless the direct session already has
// interactive media; the answer carries the direct session's new local
// session policy.
//
// handoverMediaLocked is the detach control's "handover_media" step, entered
// with the control's mu held after the request passed every check:
//    1 the pending decision recorded (its sequence becomes the highest)
//    2 a gate snapshot starts the answer ("ok" false,
//      "HANDOVER_MEDIA_UNAVAILABLE")
//    3 possible: no detach pending, not committed, gate "OPEN"
//    4 mu released
//    5 the decision context: the message's, limited to the request's
//      "decision_timeout_ms" and ended with the control's worker context
//    6 when possible, a local media handover prepared on it
//    7 existing media "interactive": approved without asking; otherwise
//      "HANDOVER_MEDIA_DENIED" and the person asked (approved only with
//      their yes, no error and the decision still live)
//    8 mu taken again
//    9 a new snapshot into the answer
//   10 approved and, by the new snapshot, still possible: the choice
//      applied ("ok" true, "HANDOVER_MEDIA_APPROVED", "local_access")
//   11 the answer stored as the sequence's replay
// and on every way out, in this order: the pending decision forgotten, its
// done signal raised, mu released, the prepared handover cancelled, the
// decision context's tie to the worker context undone, the decision context
// cancelled. It returns with mu released.
#pragma once

#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/cspsessionhosts/local_media_handover.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"

namespace cspcompanionruntime {

inline constexpr std::string_view kHandoverMediaUnavailable = "HANDOVER_MEDIA_UNAVAILABLE";
inline constexpr std::string_view kHandoverMediaDenied = "HANDOVER_MEDIA_DENIED";
inline constexpr std::string_view kHandoverMediaApproved = "HANDOVER_MEDIA_APPROVED";

base::Result<std::string> handoverMediaLocked(
    mobileCompanionDetachControl& control, std::unique_lock<std::mutex>& lock,
    const base::Context& ctx, const mobileCompanionDetachControlRequest& request,
    const cspsessionhosts::maintenanceDigest& digest,
    const cspsessionhosts::LocalHandoverMediaConsent& consent);

}  // namespace cspcompanionruntime
