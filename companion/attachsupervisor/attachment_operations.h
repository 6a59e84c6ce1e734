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

inline const base::FixedError ErrTransitionMissing{"attachment transition missing"};
inline const base::FixedError ErrStateRejectsTransition{
    "supervisor state rejects attachment transition"};
inline const base::FixedError ErrAttachmentBootRejected{"attachment or boot generation rejected"};
inline const base::FixedError ErrExpectedTransition{"expected attachment transition rejected"};
inline const base::FixedError ErrBootChangedDuringDurable{
    "attachment boot changed during durable transition"};
inline const base::FixedError ErrAttachmentChangedDuringDurable{
    "attachment changed during durable transition"};

inline const base::FixedError ErrNotAccepting{"supervisor is not accepting attachments"};
inline const base::FixedError ErrAdmissionMobileTransition{
    "attachment admission is closed during Mobile transition"};
inline const base::FixedError ErrAttachmentLimitReached{
    "Supervisor cooperative attachment limit reached"};
inline const base::FixedError ErrCooperativeConfirmation{
    "Supervisor cooperative attachment confirmation required"};
inline const base::FixedError ErrReservedProposal{"reserved attachment proposal rejected"};
inline const base::FixedError ErrReservedBootChanged{"reserved attachment boot generation changed"};

inline const base::FixedError ErrMaintenanceTime{"local maintenance time rejected"};
inline const base::FixedError ErrOriginalConsentExpired{"original local consent lifetime expired"};

inline const base::FixedError ErrMobileChannelClosed{"Mobile channel admission is closed"};
inline const base::FixedError ErrChannelOwner{"channel owner rejected"};
inline const base::FixedError ErrRekeyBinding{"channel rekey binding rejected"};
inline const base::FixedError ErrRekeyPredecessorChanged{"channel rekey predecessor changed"};
inline const base::FixedError ErrChannelClose{"channel close rejected"};
inline const base::FixedError ErrHandleRegistryUnavailable{
    "application handle registry unavailable"};

inline const base::FixedError ErrDirectReadinessCheck{"direct Companion readiness check rejected"};
inline const base::FixedError ErrDirectReadinessUnavailable{
    "direct Companion readiness unavailable"};
inline const base::FixedError ErrDirectAttachment{"direct Companion attachment unavailable"};
inline const base::FixedError ErrDirectGeneration{
    "direct Companion channel generation unavailable"};
inline const base::FixedError ErrDirectRoute{"direct Companion route unavailable"};
inline const base::FixedError ErrDirectFinalization{"direct Companion finalization rejected"};
inline const base::FixedError ErrDirectFinalizationUnavailable{
    "direct Companion finalization unavailable"};
inline const base::FixedError ErrDirectFinalizationAttachment{
    "direct Companion finalization attachment unavailable"};
inline const base::FixedError ErrDirectFinalizationGeneration{
    "direct Companion finalization generation unavailable"};
inline const base::FixedError ErrDirectFinalizationRoute{
    "direct Companion finalization route unavailable"};
inline const base::FixedError ErrDirectFinalizationJournal{
    "direct Companion finalization journal unavailable"};

inline constexpr std::string_view kReasonSessionEnded = "session_ended";

}  // namespace attachsupervisor
