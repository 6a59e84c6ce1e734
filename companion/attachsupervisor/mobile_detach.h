// The Mobile detach transaction: the supervisor's side of putting the phone
// controller away for every attachment at once.
//
// The endpoint catalog's coordinator drives it and persists each durable step
// before publishing it here; the supervisor persists nothing and holds the
// authority:
//
//   PrepareLocalMobileDetach            handle (120 s, at most 8 outstanding)
//   ConfirmLocalMobileDetach(handle)    gate OPEN -> CLOSING, token (30 s drain),
//                                       blockers := the live "mobile_only" admissions
//   WaitLocalMobileDetachDrain          until no blocker is live
//   ValidateLocalMobileDetachJournal    journal and durable blockers drained
//   ValidateLocalMobileDetachTargets    one exact direct channel per attachment in scope
//   AuthorizeLocalMobileDetachEffect    single-use effect lease
//   lease->Enter (in the durable commit)
//   PublishLocalMobileDetachCommitted   CLOSING -> COMMITTED_CLEANUP_PENDING
//   PublishLocalMobileDetachCleanupComplete
//                                       -> DETACHED
//   RollbackLocalMobileDetach           CLOSING -> OPEN, generation + 1 (any failure
//                                       before the durable commit)
//
// A deadline that has passed is acted on lazily: the next operation that
// presents the token reopens the gate. A reopening whose generation would wrap
// leaves the gate DETACHED.
//
// Locks: every operation takes the supervisor lock exclusively. The journal
// and the durable blockers are asked with it released, and everything is
// checked again after re-locking. A lease's own mutex guards only `consumed`
// and is released before the supervisor lock is taken. The drain is waited
// for with no lock held, on the admission signal read under the lock (each
// release fires it and installs a new one, so no release is missed), one
// timer on the clock's timer service (stopped on every exit) and the
// caller's context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "companion/attachsupervisor/application_handles.h"
#include "companion/attachsupervisor/channel_lifecycle.h"
#include "companion/attachsupervisor/ids.h"

namespace attachsupervisor {

class CompanionSupervisor;

inline constexpr std::size_t kMaxMobileDetachPreparations = 8;
inline constexpr std::size_t kMobilePilotLimit = 2;
inline constexpr base::Duration kMobileDetachPreparationLifetime = std::chrono::seconds(120);
inline constexpr base::Duration kMobileDetachDrainWindow = std::chrono::seconds(30);

inline constexpr std::string_view kDetachFinalizationLabel =
    "DA Roroza detach finalization target digest v1";
inline constexpr std::string_view kReturnFinalizationLabel =
    "DA Roroza return finalization target digest v1";

#define QS_DETACH_ERROR(name, text) \
  inline const base::FixedError name { text }
QS_DETACH_ERROR(ErrDetachPreparationRejected, "local Mobile detach preparation rejected");
QS_DETACH_ERROR(ErrDetachPreparationUnavailable, "local Mobile detach preparation unavailable");
QS_DETACH_ERROR(ErrDetachPreparationQuota, "local Mobile detach preparation quota exceeded");
QS_DETACH_ERROR(ErrDetachConfirmationRejected, "local Mobile detach confirmation rejected");
QS_DETACH_ERROR(ErrDetachConfirmationUnavailable, "local Mobile detach confirmation unavailable");
QS_DETACH_ERROR(ErrDetachDrainRejected, "local Mobile detach drain rejected");
QS_DETACH_ERROR(ErrDetachDrainAuthority, "local Mobile detach drain authority changed");
QS_DETACH_ERROR(ErrDetachDrainTimedOut, "local Mobile detach drain timed out");
QS_DETACH_ERROR(ErrDetachDrainCancelled, "local Mobile detach drain cancelled");
QS_DETACH_ERROR(ErrDetachJournalRejected, "local Mobile detach journal validation rejected");
QS_DETACH_ERROR(ErrDetachJournalAuthority, "local Mobile detach journal authority changed");
QS_DETACH_ERROR(ErrDetachJournalNotDrained, "local Mobile detach journal is not drained");
QS_DETACH_ERROR(ErrDetachSpecializedNotDrained,
                "specialized Mobile detach authority is not drained");
QS_DETACH_ERROR(ErrDetachTargetSetRejected, "local Mobile detach target set rejected");
QS_DETACH_ERROR(ErrDetachTargetAuthority, "local Mobile detach target authority changed");
QS_DETACH_ERROR(ErrDetachTargetBinding, "local Mobile detach target binding rejected");
QS_DETACH_ERROR(ErrDetachTargetDuplicated, "local Mobile detach target duplicated");
QS_DETACH_ERROR(ErrDetachPendingChannel, "local Mobile detach has pending channel authority");
QS_DETACH_ERROR(ErrDetachPendingAttachment, "local Mobile detach has pending attachment authority");
QS_DETACH_ERROR(ErrDetachTargetIncomplete, "local Mobile detach target set is incomplete");
QS_DETACH_ERROR(ErrDetachTargetNoAuthority,
                "local Mobile detach target has no current Mobile authority");
QS_DETACH_ERROR(ErrDetachCatalogTargetUnavailable,
                "local Mobile detach catalog target is unavailable");
QS_DETACH_ERROR(ErrDetachTargetAttachmentUnavailable,
                "local Mobile detach target attachment unavailable");
QS_DETACH_ERROR(ErrDetachTargetNotConnected,
                "local Mobile detach target attachment is not connected");
QS_DETACH_ERROR(ErrDetachDirectAmbiguous, "local Mobile detach direct channel is ambiguous");
QS_DETACH_ERROR(ErrCatalogTargetPilot, "Mobile detach catalog target set exceeds pilot limit");
QS_DETACH_ERROR(ErrCatalogTargetIdentity, "Mobile detach catalog target identity rejected");
QS_DETACH_ERROR(ErrCatalogTargetDuplicated, "Mobile detach catalog target duplicated");
QS_DETACH_ERROR(ErrCurrentDetachRejected, "current Mobile detach attachment authority rejected");
QS_DETACH_ERROR(ErrCurrentDetachUnavailable,
                "current Mobile detach attachment authority unavailable");
QS_DETACH_ERROR(ErrCurrentDetachChanging, "current Mobile detach attachment authority is changing");
QS_DETACH_ERROR(ErrCurrentDetachNotConnected, "current Mobile detach attachment is not connected");
QS_DETACH_ERROR(ErrCurrentDetachCatalogNotConnected,
                "current Mobile detach catalog attachment is not connected");
QS_DETACH_ERROR(ErrCurrentDetachPilot,
                "current Mobile detach attachment authority exceeds pilot limit");
QS_DETACH_ERROR(ErrFinalizationDigestRejected, "Mobile finalization target digest rejected");
QS_DETACH_ERROR(ErrFinalizationTargetRejected, "Mobile detach finalization target rejected");
QS_DETACH_ERROR(ErrDetachEffectRejected, "local Mobile detach effect authorization rejected");
QS_DETACH_ERROR(ErrDetachEffectBinding, "local Mobile detach effect binding rejected");
QS_DETACH_ERROR(ErrDetachEffectAuthority, "local Mobile detach effect authority changed");
QS_DETACH_ERROR(ErrDetachFinalizationAuthority,
                "local Mobile detach finalization authority changed");
QS_DETACH_ERROR(ErrDetachLeaseRejected, "local Mobile detach effect lease rejected");
QS_DETACH_ERROR(ErrDetachLeaseConsumed, "local Mobile detach effect lease already consumed");
QS_DETACH_ERROR(ErrDetachLeaseTargetChanged, "local Mobile detach effect target binding changed");
QS_DETACH_ERROR(ErrDetachEffectLiveBlockers, "local Mobile detach effect has live blockers");
QS_DETACH_ERROR(ErrDetachEffectJournal, "local Mobile detach effect journal is not drained");
QS_DETACH_ERROR(ErrDetachEffectDurable,
                "local Mobile detach effect durable authority is not drained");
QS_DETACH_ERROR(ErrDetachCommitRejected, "local Mobile detach commit rejected");
QS_DETACH_ERROR(ErrDetachCommitAuthority, "local Mobile detach commit authority changed");
QS_DETACH_ERROR(ErrDetachCleanupRejected, "local Mobile detach cleanup rejected");
QS_DETACH_ERROR(ErrDetachCleanupAuthority, "local Mobile detach cleanup authority changed");
QS_DETACH_ERROR(ErrRecoveredCleanupRejected, "recovered Mobile detach cleanup rejected");
QS_DETACH_ERROR(ErrRecoveredCleanupAuthority, "recovered Mobile detach cleanup authority changed");
QS_DETACH_ERROR(ErrRecoveredCleanupAttempt, "recovered Mobile detach cleanup attempt changed");
#undef QS_DETACH_ERROR

// The caller's proof of one confirmed detach attempt. Only the supervisor
// makes one; holders copy it.
class MobileDetachGateToken {
 public:
  MobileDetachGateToken() = default;
  const std::array<std::uint8_t, 32>& AttemptID() const { return attempt_; }
  const BootGeneration& Boot() const { return boot_; }
  std::uint64_t GateGeneration() const { return generation_; }
  base::ContinuousTime drainDeadline() const { return deadline_; }

 private:
  friend class CompanionSupervisor;
  friend class MobileDetachTestPeer;
  std::array<std::uint8_t, 32> attempt_{};
  BootGeneration boot_;
  std::uint64_t generation_ = 0;
  base::ContinuousTime deadline_;
};

// SHA-256 of `label`, one zero byte, then per target sorted by attachment:
// AttachmentID, Boot, Slot, Generation (8 bytes big-endian). Errors:
// ErrFinalizationDigestRejected (more than two, or none when not allowed);
// ErrFinalizationTargetRejected (a zero identity or generation, a repeat).
base::Result<std::array<std::uint8_t, 32>> mobileFinalizationDigest(
    const std::vector<MobileDetachFinalizationTarget>& targets, bool allowEmpty,
    std::string_view label);

// Single-use authority to apply one detach effect: spent by its first Enter,
// whether or not that succeeds. Its methods match the catalog's effect
// authority, so the catalog's effect can call it through a thin adapter.
class MobileDetachEffectLease {
 public:
  MobileDetachEffectLease(std::weak_ptr<CompanionSupervisor> supervisor,
                          MobileDetachGateToken token,
                          std::vector<MobileDetachFinalizationTarget> targets,
                          std::array<std::uint8_t, 32> targetDigest,
                          std::array<std::uint8_t, 32> catalogTargetDigest,
                          std::vector<std::shared_ptr<ChannelFinalizationLease>> finalizers,
                          std::vector<AttachmentID> catalogEligible);
  MobileDetachEffectLease(const MobileDetachEffectLease&) = delete;
  MobileDetachEffectLease& operator=(const MobileDetachEffectLease&) = delete;

  std::array<std::uint8_t, 32> AttemptID() const { return token_.AttemptID(); }
  // Errors: ErrDetachLeaseConsumed; ErrDetachLeaseTargetChanged; the
  // effect's own (ErrDetachEffectAuthority, ErrDetachEffectLiveBlockers,
  // ErrDetachEffectJournal, ErrDetachEffectDurable).
  base::Error Enter(const std::vector<MobileDetachFinalizationTarget>& targets,
                    const std::array<std::uint8_t, 32>& catalogTargetDigest);

 private:
  friend class CompanionSupervisor;
  const std::weak_ptr<CompanionSupervisor> supervisor_;
  const MobileDetachGateToken token_;
  const std::vector<MobileDetachFinalizationTarget> targets_;
  const std::array<std::uint8_t, 32> targetDigest_;
  const std::array<std::uint8_t, 32> catalogTargetDigest_;
  const std::vector<std::shared_ptr<ChannelFinalizationLease>> finalizers_;
  const std::vector<AttachmentID> catalogEligible_;
  std::mutex mu_;
  bool consumed_ = false;  // guarded by mu_
};

// The supervisor's records of the transaction (under its lock).
struct localMobileDetachPrepared {
  BootGeneration boot;
  std::uint64_t gateGeneration = 0;
  base::ContinuousTime expiresAt;
};

struct localMobileDetachActive {
  MobileDetachGateToken token;
  std::set<std::uint64_t> blockers;  // admission ids
  bool effectAuthorized = false;
};

}  // namespace attachsupervisor
