// Bringing the detached phone controller back: two durable steps over the
// mobile detach records (mobile_detach.h), each one vault transaction under a
// single-use lease of the supervisor's Mobile gate.
//
//   DETACHED --return effect--> RETURNING --return completion--> OPEN
//
// The effect turns the phone's "mobile" endpoint from "detached" back to
// "available" ("transport_restored") in every catalog stream it has in this
// boot, records the return's target set, commits the "RETURN_COMMITTED" audit
// and reserves "RETURN_OPENED". The completion checks that nothing the return
// relied on changed since (lifecycle registry, catalogs, confirmation epochs)
// and commits OPEN with the "RETURN_OPENED" audit. Each step revalidates the
// product's readiness lease and then enters the supervisor's lease just
// before its commit, so the gate, the product and the vault move together.
// A failure before a commit writes nothing; a completion that fails leaves
// RETURNING, which the coordinator completes at the next start through a
// recovered authority.
//
// After a restart the lifecycle registry has been rotated to the new boot and
// the previous boot's streams retired, so a RETURNING record of a previous
// boot names streams that no longer exist. The completion then treats those
// targets as void: it requires the current boot's registry to have no live
// entry and commits OPEN with expectations on that registry. Without this no
// recovered return could ever complete and the vault could not start again.
//
// Locks: the effect takes its streams' mutexes in ascending attachment order
// after the stream set check and holds them across the graph read, the
// readiness check, the lease entry (the supervisor lock) and the commit (the
// vault's lock): stream mutexes, then the supervisor, then the vault. The
// completion takes no stream mutex; its expectations pin every catalog and
// journal it read. An authority is used by one task at a time.
//
//   auto committed = CommitMobileReturnEffect(store, streams, effectLease.get(),
//                                             readiness.get(), &ctx, boot, now);
//   auto authority = newLiveMobileReturnCompletionAuthority(completionLease, readiness.get(),
//                                                           &ctx, boot);
//   base::Error done = completeAuthorizedMobileReturn(store, &*authority, now);
//   authority->finish();   // on every way out
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/mobile_return.h"
#include "companion/cspendpointcatalog/mobile_detach.h"

namespace cspendpointcatalog {

#define QS_RETURN_ERROR(name, text) \
  inline const base::FixedError name { text }
// The effect.
QS_RETURN_ERROR(ErrReturnEffectAuthority, "Mobile return effect authority rejected");
QS_RETURN_ERROR(ErrReturnEffectBoot, "Mobile return effect boot rejected");
QS_RETURN_ERROR(ErrReturnEffect, "Mobile return effect rejected");
QS_RETURN_ERROR(ErrReturnStreamSet, "Mobile return stream set rejected");
QS_RETURN_ERROR(ErrReturnNotDetached, "Mobile return persistent state is not DETACHED");
QS_RETURN_ERROR(ErrReturnLifecycle, "Mobile return lifecycle unavailable");
QS_RETURN_ERROR(ErrReturnLifecycleTarget, "Mobile return lifecycle target unavailable");
QS_RETURN_ERROR(ErrReturnCatalog, "Mobile return catalog unavailable");
QS_RETURN_ERROR(ErrReturnConfirmation, "Mobile return confirmation unavailable");
QS_RETURN_ERROR(ErrReturnOmitted, "Mobile return omitted an active attachment");
QS_RETURN_ERROR(ErrReturnTargetSet, "Mobile return target set rejected");
QS_RETURN_ERROR(ErrReturnState, "Mobile return state rejected");
QS_RETURN_ERROR(ErrReturnAuditCapacity, "Mobile return audit capacity exhausted");
QS_RETURN_ERROR(ErrReturnAttemptRetired, "Mobile return attempt identity is retired");
QS_RETURN_ERROR(ErrReturnAttemptSlotExists, "Mobile return attempt audit slot already exists");
QS_RETURN_ERROR(ErrReturnAuditIndex, "Mobile return audit index rejected");
QS_RETURN_ERROR(ErrReturnEffectReadiness, "Mobile return effect readiness changed");
// The completion authority.
QS_RETURN_ERROR(ErrCompletionAuthority, "Mobile return completion authority rejected");
QS_RETURN_ERROR(ErrRecoveredCompletionAuthority,
                "recovered Mobile return completion authority rejected");
QS_RETURN_ERROR(ErrCompletionReadiness, "Mobile return completion readiness changed");
QS_RETURN_ERROR(ErrCompletionMode, "Mobile return completion authority mode rejected");
// The completion.
QS_RETURN_ERROR(ErrCompletion, "Mobile return completion rejected");
QS_RETURN_ERROR(ErrCompletionState, "Mobile return completion state unavailable");
QS_RETURN_ERROR(ErrCompletionTargets, "Mobile return completion targets rejected");
QS_RETURN_ERROR(ErrCompletionDigest, "Mobile return completion target digest changed");
QS_RETURN_ERROR(ErrCompletionLifecycle, "Mobile return completion lifecycle unavailable");
QS_RETURN_ERROR(ErrCompletionLifecycleTarget, "Mobile return completion lifecycle target changed");
QS_RETURN_ERROR(ErrCompletionDuplicated, "Mobile return completion target duplicated");
QS_RETURN_ERROR(ErrCompletionCatalog, "Mobile return completion catalog authority changed");
QS_RETURN_ERROR(ErrCompletionEpoch, "Mobile return completion confirmation epoch changed");
QS_RETURN_ERROR(ErrCompletionOmitted, "Mobile return completion omitted an active attachment");
QS_RETURN_ERROR(ErrOpenState, "Mobile return OPEN state rejected");
QS_RETURN_ERROR(ErrOpenReservation, "Mobile return OPEN audit reservation rejected");
QS_RETURN_ERROR(ErrOpenReservationMissing, "Mobile return OPEN audit reservation missing");
QS_RETURN_ERROR(ErrOpenIndex, "Mobile return OPEN audit index rejected");
#undef QS_RETURN_ERROR

// The product's lease on its readiness to take the phone back in one boot
// (the product adapter's StageMobileReturn gives it). The return calls
// Revalidate before each of its two commits; the coordinator calls Commit
// once after the return is published open, or Release once when the return
// fails after staging (never both).
class MobileReturnReadinessLease {
 public:
  virtual ~MobileReturnReadinessLease() = default;
  virtual void Commit() = 0;
  virtual void Release() = 0;
  // An error means the product can no longer take the phone back.
  virtual base::Error Revalidate(const base::Context* ctx, const BootGeneration& boot) = 0;
};

using MobileReturnEnter = MobileDetachEnter;
using MobileReturnReadinessCheck = std::function<base::Error()>;

// The return effect: DETACHED to RETURNING over the phone's current streams
// (0 to 2, on `store`). Returns a copy of the committed target set
// (ascending by attachment, empty without streams). Errors: the texts above;
// those of the target construction, the catalog change, the encoder, the
// lease's Enter and the commit, unchanged. Nothing is written on an error
// (the lease is spent once entered).
base::Result<std::vector<MobileDetachTarget>> CommitMobileReturnEffect(
    const cspvault::Store& store, std::span<VaultStream* const> streams,
    attachsupervisor::MobileReturnEffectLease* lease, MobileReturnReadinessLease* readiness,
    const base::Context* ctx, const BootGeneration& boot, base::WallTime now);
// The effect proper: `ready` is asked after every check and before `enter`;
// its error gives ErrReturnEffectReadiness with `enter` not called.
base::Result<std::vector<MobileDetachTarget>> commitMobileReturnEffect(
    const cspvault::Store& store, std::span<VaultStream* const> streams, base::WallTime now,
    const MobileReturnReadinessCheck& ready, const MobileReturnEnter& enter,
    const MobileDetachAttemptID& attempt);

// What the completion runs under: exactly one of a live or a recovered
// completion lease (an authority with both or neither has an all-zero
// attempt and cannot enter), the readiness lease, the caller's context and
// the boot readiness is revalidated for.
struct mobileReturnCompletionAuthority {
  std::shared_ptr<attachsupervisor::MobileReturnCompletionLease> live;
  std::shared_ptr<attachsupervisor::RecoveredMobileReturnCompletionLease> recovered;
  MobileReturnReadinessLease* readiness = nullptr;
  const base::Context* ctx = nullptr;
  BootGeneration boot{};

  MobileDetachAttemptID attempt() const;
  // Revalidates readiness, then enters whichever lease is held: the live one
  // with the targets and digest, the recovered one with the digest. Errors:
  // ErrCompletionAuthority, ErrCompletionReadiness, ErrCompletionMode; the
  // lease's own.
  base::Error enter(const std::vector<attachsupervisor::MobileDetachFinalizationTarget>& targets,
                    const Digest& digest);
  // Finishes whichever lease is held; safe to call more than once.
  void finish();
};

// ErrCompletionAuthority without a lease, a readiness lease, a live context
// or a non-zero boot.
base::Result<mobileReturnCompletionAuthority> newLiveMobileReturnCompletionAuthority(
    std::shared_ptr<attachsupervisor::MobileReturnCompletionLease> lease,
    MobileReturnReadinessLease* readiness, const base::Context* ctx, const BootGeneration& boot);
// ErrRecoveredCompletionAuthority likewise, and for a boot other than the
// recovered lease's.
base::Result<mobileReturnCompletionAuthority> newRecoveredMobileReturnCompletionAuthority(
    std::shared_ptr<attachsupervisor::RecoveredMobileReturnCompletionLease> lease,
    MobileReturnReadinessLease* readiness, const base::Context* ctx, const BootGeneration& boot);

// The completion: RETURNING to OPEN for the authority's attempt. Errors: the
// texts above; the encoder's, the authority's enter and the commit's,
// unchanged. Nothing is written on an error.
base::Error completeAuthorizedMobileReturn(const cspvault::Store& store,
                                           mobileReturnCompletionAuthority* authority,
                                           base::WallTime now);
// The completion proper. `currentBoot` is the boot the completion runs in;
// a state of another boot whose registry has moved to `currentBoot` has void
// targets (see the note at the top).
base::Error completeMobileReturn(const cspvault::Store& store, base::WallTime now,
                                 const MobileReturnEnter& enter,
                                 const MobileDetachAttemptID& attempt,
                                 const BootGeneration& currentBoot);

}  // namespace cspendpointcatalog
