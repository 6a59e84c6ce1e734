// The texts of the supervisor's attachment and channel operations
// (CompanionSupervisor in companion_supervisor.h runs them) and the one
// service they ask: none of these is raised by a component, only by the
// orchestration that pairs a check of the supervisor's state and boot with
// an attachment's transition and the matching registry change.
//
// Guards. Every per-attachment operation runs inside one of three guards:
//
//   current boot    under the supervisor lock (shared) for the whole
//                   operation: state WAITING or SERVING, the attachment filed
//                   in this boot, a resource coordinator present;
//   snapshot        the same checks, then the lock is released with the
//                   context and boot in hand (before a durable commit);
//   expected        after the commit: the same boot, still accepting, and the
//                   very context still filed, else the commit's result is not
//                   applied and the consent authority reports recovery.
//
// Terminal closes in the channel operations (close, end, rekey commit,
// detach, revoke) never wait for a finalization lease with the supervisor
// lock held: they mark the bindings (no new lease is issued on them), drop
// both locks, wait, and run their guard and checks again from the start.
#pragma once

#include <string_view>

#include "base/error.h"

namespace attachsupervisor {

inline const base::Error ErrTransitionMissing = base::Error::Fixed("attachment transition missing");
inline const base::Error ErrStateRejectsTransition =
    base::Error::Fixed("supervisor state rejects attachment transition");
inline const base::Error ErrAttachmentBootRejected =
    base::Error::Fixed("attachment or boot generation rejected");
inline const base::Error ErrExpectedTransition =
    base::Error::Fixed("expected attachment transition rejected");
inline const base::Error ErrBootChangedDuringDurable =
    base::Error::Fixed("attachment boot changed during durable transition");
inline const base::Error ErrAttachmentChangedDuringDurable =
    base::Error::Fixed("attachment changed during durable transition");

inline const base::Error ErrNotAccepting =
    base::Error::Fixed("supervisor is not accepting attachments");
inline const base::Error ErrAdmissionMobileTransition =
    base::Error::Fixed("attachment admission is closed during Mobile transition");
inline const base::Error ErrAttachmentLimitReached =
    base::Error::Fixed("Supervisor cooperative attachment limit reached");
inline const base::Error ErrCooperativeConfirmation =
    base::Error::Fixed("Supervisor cooperative attachment confirmation required");
inline const base::Error ErrReservedProposal =
    base::Error::Fixed("reserved attachment proposal rejected");
inline const base::Error ErrReservedBootChanged =
    base::Error::Fixed("reserved attachment boot generation changed");

inline const base::Error ErrMaintenanceTime = base::Error::Fixed("local maintenance time rejected");
inline const base::Error ErrOriginalConsentExpired =
    base::Error::Fixed("original local consent lifetime expired");

inline const base::Error ErrMobileChannelClosed =
    base::Error::Fixed("Mobile channel admission is closed");
inline const base::Error ErrChannelOwner = base::Error::Fixed("channel owner rejected");
inline const base::Error ErrRekeyBinding = base::Error::Fixed("channel rekey binding rejected");
inline const base::Error ErrRekeyPredecessorChanged =
    base::Error::Fixed("channel rekey predecessor changed");
inline const base::Error ErrChannelClose = base::Error::Fixed("channel close rejected");
inline const base::Error ErrHandleRegistryUnavailable =
    base::Error::Fixed("application handle registry unavailable");

inline const base::Error ErrDirectReadinessCheck =
    base::Error::Fixed("direct Companion readiness check rejected");
inline const base::Error ErrDirectReadinessUnavailable =
    base::Error::Fixed("direct Companion readiness unavailable");
inline const base::Error ErrDirectAttachment =
    base::Error::Fixed("direct Companion attachment unavailable");
inline const base::Error ErrDirectGeneration =
    base::Error::Fixed("direct Companion channel generation unavailable");
inline const base::Error ErrDirectRoute = base::Error::Fixed("direct Companion route unavailable");
inline const base::Error ErrDirectFinalization =
    base::Error::Fixed("direct Companion finalization rejected");
inline const base::Error ErrDirectFinalizationUnavailable =
    base::Error::Fixed("direct Companion finalization unavailable");
inline const base::Error ErrDirectFinalizationAttachment =
    base::Error::Fixed("direct Companion finalization attachment unavailable");
inline const base::Error ErrDirectFinalizationGeneration =
    base::Error::Fixed("direct Companion finalization generation unavailable");
inline const base::Error ErrDirectFinalizationRoute =
    base::Error::Fixed("direct Companion finalization route unavailable");
inline const base::Error ErrDirectFinalizationJournal =
    base::Error::Fixed("direct Companion finalization journal unavailable");

inline constexpr std::string_view kReasonSessionEnded = "session_ended";

}  // namespace attachsupervisor
