// MobileDetachCoordinator: puts the phone controller ("Mobile") away from
// every attachment it serves and brings it back, as recoverable vault
// transactions under the supervisor's Mobile gate. It sequences three
// parties: the supervisor (prompts, gate, drain, finalization leases), the
// vault side (mobile_detach.h, mobile_return.h) and the product adapter
// (clean-up steps, return readiness).
//
// Each call moves the gate and the persistent state in lockstep:
//
//   call                         gate                          persistent state
//   detach confirm               OPEN -> CLOSING               unchanged
//   detach rollback (pre-commit) CLOSING -> OPEN, generation+1 unchanged
//   detach effect                CLOSING                       none/OPEN ->
//   COMMITTED_CLEANUP_PENDING publish committed            -> COMMITTED_CLEANUP_PENDING  unchanged
//   clean-up steps 0..3          unchanged                     bitmap 1, 3, 7, then DETACHED
//   publish clean-up complete    -> DETACHED                   unchanged
//   return confirm               DETACHED, return active       unchanged
//   return rollback (pre-commit) DETACHED, return cleared      unchanged
//   return effect                DETACHED                      DETACHED -> RETURNING
//   publish return committed     -> RETURNING                  unchanged
//   return completion            RETURNING                     RETURNING -> OPEN
//   publish open                 -> OPEN, generation+1         unchanged
//
// Before an effect commits, every failure undoes the attempt (finalization
// leases released in reverse order, then the gate reopened or the return
// cleared) and the vault is unchanged. After it commits nothing rolls back:
// the transition stays half-done for the rest of the run and Recover, run
// once at the next start, completes it from the records. An effect whose
// commit outcome is unknown (the vault may hold it) counts as committed: the
// gate is not reopened and the return not cleared.
//
// Locks: the coordinator has none and keeps no state beyond its references.
// Detach, Return and Recover run on the caller's task; the supervisor admits
// one detach and one return at a time. Stream locks are taken only inside
// the target resolution and the effects.
//
//   auto c = NewMobileDetachCoordinator(supervisor, store, &streams, &adapter);
//   if (auto err = (*c)->Recover(&ctx)) fail the start;
//   auto handle = (*c)->PrepareLocalAction();   // the local person confirms
//   base::Error done = (*c)->Detach(&ctx, *handle);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_return.h"
#include "companion/cspvault/store.h"

namespace cspendpointcatalog {

#define QS_COORDINATOR_ERROR(name, text) \
  inline const base::FixedError name { text }
QS_COORDINATOR_ERROR(ErrCoordinatorConfiguration,
                     "Mobile detach coordinator configuration rejected");
QS_COORDINATOR_ERROR(ErrCoordinatorUnavailable, "Mobile detach coordinator unavailable");
QS_COORDINATOR_ERROR(ErrReturnCoordinatorUnavailable, "Mobile return coordinator unavailable");
QS_COORDINATOR_ERROR(ErrDetachAction, "Mobile detach action rejected");
QS_COORDINATOR_ERROR(ErrDetachCommittedChanged, "Mobile detach committed target set changed");
QS_COORDINATOR_ERROR(ErrReturnAction, "Mobile return action rejected");
QS_COORDINATOR_ERROR(ErrReturnReadiness, "Mobile return product readiness unavailable");
QS_COORDINATOR_ERROR(ErrReturnCommittedChanged, "Mobile return committed target set changed");
QS_COORDINATOR_ERROR(ErrMobileRecoveryRejected, "Mobile detach recovery rejected");
QS_COORDINATOR_ERROR(ErrMobileRecoveryState, "Mobile transition recovery state rejected");
QS_COORDINATOR_ERROR(ErrMobileRecoveryReadiness, "Mobile return recovery readiness unavailable");
QS_COORDINATOR_ERROR(ErrDetachStreamAuthority, "Mobile detach stream authority unavailable");
QS_COORDINATOR_ERROR(ErrDetachTargetAuthority, "Mobile detach target authority unavailable");
QS_COORDINATOR_ERROR(ErrDetachStreamDuplicated, "Mobile detach stream target duplicated");
QS_COORDINATOR_ERROR(ErrReturnStreamAuthority, "Mobile return stream authority unavailable");
QS_COORDINATOR_ERROR(ErrReturnTargetAuthority, "Mobile return target authority unavailable");
QS_COORDINATOR_ERROR(ErrReturnStreamDuplicated, "Mobile return stream target duplicated");
QS_COORDINATOR_ERROR(ErrCleanupCancelled, "Mobile detach cleanup cancelled");
QS_COORDINATOR_ERROR(ErrCleanupAuthority, "Mobile detach cleanup authority unavailable");
QS_COORDINATOR_ERROR(ErrCleanupStateChanged, "Mobile detach cleanup state changed");
QS_COORDINATOR_ERROR(ErrCleanupPrefix, "Mobile detach cleanup prefix rejected");
QS_COORDINATOR_ERROR(ErrCleanupBinding, "Mobile detach cleanup target binding unavailable");
#undef QS_COORDINATOR_ERROR

// The catalog streams of this boot's attachments that the phone currently
// serves (one or two for a detach, at most two for a return). The streams
// stay valid while the source lives.
class MobileDetachStreamSource {
 public:
  virtual ~MobileDetachStreamSource() = default;
  virtual base::Result<std::vector<VaultStream*>> CurrentMobileDetachStreams(
      const BootGeneration& boot) = 0;
};

// The product side of a detach and a return.
class MobileDetachProductAdapter {
 public:
  virtual ~MobileDetachProductAdapter() = default;
  // Performs one clean-up step of the attempt; it may be asked again for a
  // step it already did (same attempt, digest and step) and must then
  // succeed again.
  virtual base::Error ApplyMobileDetachCleanup(const base::Context* ctx,
                                               const MobileDetachProductCleanup& cleanup) = 0;
  // Must be 1, the clean-up version the records carry.
  virtual std::uint64_t MobileDetachCleanupVersion() = 0;
  // Makes the product ready to take the phone back in `boot`.
  virtual base::Result<std::shared_ptr<MobileReturnReadinessLease>> StageMobileReturn(
      const base::Context* ctx, const BootGeneration& boot) = 0;
};

class MobileDetachCoordinator {
 public:
  using Clock = std::function<base::WallTime()>;

  MobileDetachCoordinator(std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor,
                          cspvault::Store store, MobileDetachStreamSource* streams,
                          MobileDetachProductAdapter* product, Clock now)
      : supervisor_(std::move(supervisor)),
        store_(std::move(store)),
        streams_(streams),
        product_(product),
        now_(std::move(now)) {}

  // The supervisor's PrepareLocalMobileDetach / PrepareLocalMobileReturn,
  // unchanged (a handle valid for 120 s).
  base::Result<attachsupervisor::LocalMobileDetachHandle> PrepareLocalAction();
  base::Result<attachsupervisor::LocalMobileReturnHandle> PrepareLocalReturn();

  // Detaches the phone from all its streams: nil once the detach is
  // committed, cleaned up and published DETACHED. Errors: the texts above;
  // those of the supervisor, the stream source, the vault side and the
  // adapter's clean-up, unchanged.
  base::Error Detach(const base::Context* ctx,
                     const attachsupervisor::LocalMobileDetachHandle& handle);
  // Returns the phone: nil once the return is committed, completed and
  // published OPEN.
  base::Error Return(const base::Context* ctx,
                     const attachsupervisor::LocalMobileReturnHandle& handle);
  // At start, after the supervisor started and before any prepare: completes
  // a RETURNING state, resumes the clean-up of a COMMITTED_CLEANUP_PENDING
  // one; nothing for none, OPEN or DETACHED. An error must fail the start.
  base::Error Recover(const base::Context* ctx);

 private:
  // One resolved stream set: four lists in ascending attachment order.
  struct resolvedSet {
    std::vector<VaultStream*> streams;
    std::vector<MobileDetachTarget> targets;
    std::vector<attachsupervisor::MobileDetachFinalizationTarget> finalization;
    std::vector<attachsupervisor::AttachmentID> attachments;
  };

  base::Result<resolvedSet> resolve(const BootGeneration& boot, bool forReturn);
  base::Result<std::vector<attachsupervisor::AttachmentID>> currentCatalogEligible(
      const BootGeneration& boot);
  base::Error resumeCleanup(const base::Context* ctx, const MobileDetachAttemptID& attempt);
  base::Error recoverReturn(const base::Context* ctx, const MobileDetachStateRecord& state);
  base::Error detachChecks(const attachsupervisor::MobileDetachGateToken& token,
                           const resolvedSet& set,
                           std::vector<attachsupervisor::AttachmentID>* eligible);
  base::WallTime trustedNow() const;

  const std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor_;
  const cspvault::Store store_;
  MobileDetachStreamSource* const streams_;
  MobileDetachProductAdapter* const product_;
  const Clock now_;
};

// The coordinator, or ErrCoordinatorConfiguration when any of the four is
// missing or the adapter's clean-up version is not 1. `now` (the system
// clock when empty) dates everything handed to the supervisor and the vault.
base::Result<std::unique_ptr<MobileDetachCoordinator>> NewMobileDetachCoordinator(
    std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor, cspvault::Store store,
    MobileDetachStreamSource* streams, MobileDetachProductAdapter* product,
    MobileDetachCoordinator::Clock now = {});

}  // namespace cspendpointcatalog
