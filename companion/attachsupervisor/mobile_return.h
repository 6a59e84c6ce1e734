// The Mobile return: the supervisor's side of bringing the phone controller
// back after a detach, in two durable phases each authorised by a
// single-use lease:
//
//   PrepareLocalMobileReturn / ConfirmLocalMobileReturn   gate DETACHED, attempt active
//   ValidateLocalMobileReturnTargets                      every live attachment's one
//                                                         direct channel (empty allowed)
//   AuthorizeLocalMobileReturnEffect, Enter               effect entered
//   PublishLocalMobileReturnCommitted                     DETACHED -> RETURNING
//   AuthorizeLocalMobileReturnCompletion, Enter           completion in flight
//   PublishLocalMobileReturnOpen                          RETURNING -> OPEN, generation + 1
//   Finish (on every way out)                             in-flight signal fired, cleared
//
// After a restart in RETURNING the coordinator finishes through
// AuthorizeRecoveredMobileReturnCompletion, its Enter,
// PublishRecoveredMobileReturnOpen and Finish. An emergency stop waits (with
// no lock held) for a completion in flight.
//
// Locks: all return state is under the supervisor's write lock. Each lease
// guards consumed/entered with its own mutex, never held while the
// supervisor lock is taken.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "companion/attachsupervisor/application_handles.h"
#include "companion/attachsupervisor/channel_lifecycle.h"
#include "companion/attachsupervisor/ids.h"

namespace attachsupervisor {

class CompanionSupervisor;

#define QS_RETURN_ERROR(name, text) \
  inline const base::FixedError name { text }
QS_RETURN_ERROR(ErrReturnPreparationUnavailable, "local Mobile return preparation unavailable");
QS_RETURN_ERROR(ErrReturnPreparationQuota, "local Mobile return preparation quota exceeded");
QS_RETURN_ERROR(ErrReturnConfirmationRejected, "local Mobile return confirmation rejected");
QS_RETURN_ERROR(ErrReturnConfirmationUnavailable, "local Mobile return confirmation unavailable");
QS_RETURN_ERROR(ErrReturnTargetSetRejected, "local Mobile return target set rejected");
QS_RETURN_ERROR(ErrReturnTargetAuthority, "local Mobile return target authority changed");
QS_RETURN_ERROR(ErrReturnPendingChannel, "local Mobile return has pending channel authority");
QS_RETURN_ERROR(ErrReturnTargetBinding, "local Mobile return target binding rejected");
QS_RETURN_ERROR(ErrReturnTargetDuplicated, "local Mobile return target duplicated");
QS_RETURN_ERROR(ErrReturnPendingAttachment, "local Mobile return has pending attachment authority");
QS_RETURN_ERROR(ErrReturnTargetIncomplete, "local Mobile return target set is incomplete");
QS_RETURN_ERROR(ErrReturnTargetAttachmentUnavailable,
                "local Mobile return target attachment unavailable");
QS_RETURN_ERROR(ErrReturnTargetNotConnected,
                "local Mobile return target attachment is not connected");
QS_RETURN_ERROR(ErrReturnDirectAmbiguous, "local Mobile return direct channel is ambiguous");
QS_RETURN_ERROR(ErrReturnCompletionTargetAuthority,
                "local Mobile return completion target authority changed");
QS_RETURN_ERROR(ErrReturnEffectBinding, "local Mobile return effect binding rejected");
QS_RETURN_ERROR(ErrReturnEffectAuthority, "local Mobile return effect authority changed");
QS_RETURN_ERROR(ErrReturnFinalizationAuthority,
                "local Mobile return finalization authority changed");
QS_RETURN_ERROR(ErrReturnEffectLeaseRejected, "local Mobile return effect lease rejected");
QS_RETURN_ERROR(ErrReturnEffectLeaseConsumed, "local Mobile return effect lease already consumed");
QS_RETURN_ERROR(ErrReturnEffectTargetChanged, "local Mobile return effect target binding changed");
QS_RETURN_ERROR(ErrReturnCommitAuthority, "local Mobile return commit authority changed");
QS_RETURN_ERROR(ErrReturnCompletionRejected,
                "local Mobile return completion authorization rejected");
QS_RETURN_ERROR(ErrReturnCompletionBinding, "local Mobile return completion binding rejected");
QS_RETURN_ERROR(ErrReturnCompletionAuthority, "local Mobile return completion authority changed");
QS_RETURN_ERROR(ErrReturnCompletionLeaseRejected, "local Mobile return completion lease rejected");
QS_RETURN_ERROR(ErrReturnCompletionLeaseConsumed,
                "local Mobile return completion lease already consumed");
QS_RETURN_ERROR(ErrReturnCompletionTargetChanged,
                "local Mobile return completion target binding changed");
QS_RETURN_ERROR(ErrRecoveredReturnRejected,
                "recovered Mobile return completion authorization rejected");
QS_RETURN_ERROR(ErrRecoveredReturnAuthority,
                "recovered Mobile return completion authority changed");
QS_RETURN_ERROR(ErrRecoveredReturnLeaseRejected,
                "recovered Mobile return completion lease rejected");
QS_RETURN_ERROR(ErrRecoveredReturnLeaseConsumed,
                "recovered Mobile return completion lease already consumed");
QS_RETURN_ERROR(ErrRecoveredReturnTargetChanged,
                "recovered Mobile return completion target binding changed");
QS_RETURN_ERROR(ErrReturnOpenAuthority, "local Mobile return OPEN authority changed");
QS_RETURN_ERROR(ErrRecoveredOpenRejected, "recovered Mobile return OPEN rejected");
QS_RETURN_ERROR(ErrRecoveredOpenAuthority, "recovered Mobile return OPEN authority changed");
QS_RETURN_ERROR(ErrReturnGenerationExhausted, "Mobile return gate generation exhausted");
#undef QS_RETURN_ERROR

// The caller's proof of one confirmed return attempt; it has no deadline.
class MobileReturnGateToken {
 public:
  MobileReturnGateToken() = default;
  const std::array<std::uint8_t, 32>& AttemptID() const { return attempt_; }
  const BootGeneration& Boot() const { return boot_; }
  std::uint64_t GateGeneration() const { return generation_; }
  friend bool operator==(const MobileReturnGateToken&, const MobileReturnGateToken&) = default;

 private:
  friend class CompanionSupervisor;
  friend class MobileDetachTestPeer;
  std::array<std::uint8_t, 32> attempt_{};
  BootGeneration boot_;
  std::uint64_t generation_ = 0;
};

struct localMobileReturnActive {
  MobileReturnGateToken token;
  bool effectAuthorized = false;
  bool completionAuthorized = false;
};

// Single-use authority to apply one return effect.
class MobileReturnEffectLease {
 public:
  MobileReturnEffectLease(std::weak_ptr<CompanionSupervisor> supervisor,
                          MobileReturnGateToken token,
                          std::vector<MobileDetachFinalizationTarget> targets,
                          std::array<std::uint8_t, 32> targetDigest,
                          std::array<std::uint8_t, 32> catalogTargetDigest,
                          std::vector<std::shared_ptr<ChannelFinalizationLease>> finalizers)
      : supervisor_(std::move(supervisor)),
        token_(token),
        targets_(std::move(targets)),
        targetDigest_(targetDigest),
        catalogTargetDigest_(catalogTargetDigest),
        finalizers_(std::move(finalizers)) {}
  MobileReturnEffectLease(const MobileReturnEffectLease&) = delete;
  MobileReturnEffectLease& operator=(const MobileReturnEffectLease&) = delete;

  std::array<std::uint8_t, 32> AttemptID() const { return token_.AttemptID(); }
  base::Error Enter(const std::vector<MobileDetachFinalizationTarget>& targets,
                    const std::array<std::uint8_t, 32>& catalogTargetDigest);

 private:
  friend class CompanionSupervisor;
  const std::weak_ptr<CompanionSupervisor> supervisor_;
  const MobileReturnGateToken token_;
  const std::vector<MobileDetachFinalizationTarget> targets_;
  const std::array<std::uint8_t, 32> targetDigest_;
  const std::array<std::uint8_t, 32> catalogTargetDigest_;
  const std::vector<std::shared_ptr<ChannelFinalizationLease>> finalizers_;
  std::mutex mu_;
  bool consumed_ = false;  // guarded by mu_
};

// Authority to complete one committed return. Finish once the completion is
// over, whatever its outcome.
class MobileReturnCompletionLease {
 public:
  MobileReturnCompletionLease(std::weak_ptr<CompanionSupervisor> supervisor,
                              MobileReturnGateToken token,
                              std::vector<MobileDetachFinalizationTarget> targets,
                              std::array<std::uint8_t, 32> targetDigest,
                              std::array<std::uint8_t, 32> persistentDigest,
                              std::vector<std::shared_ptr<ChannelFinalizationLease>> finalizers)
      : supervisor_(std::move(supervisor)),
        token_(token),
        targets_(std::move(targets)),
        targetDigest_(targetDigest),
        persistentDigest_(persistentDigest),
        finalizers_(std::move(finalizers)) {}
  MobileReturnCompletionLease(const MobileReturnCompletionLease&) = delete;
  MobileReturnCompletionLease& operator=(const MobileReturnCompletionLease&) = delete;

  std::array<std::uint8_t, 32> AttemptID() const { return token_.AttemptID(); }
  base::Error Enter(const std::vector<MobileDetachFinalizationTarget>& targets,
                    const std::array<std::uint8_t, 32>& persistentDigest);
  // Fires and clears the in-flight signal once, after a successful Enter.
  void Finish();

 private:
  friend class CompanionSupervisor;
  const std::weak_ptr<CompanionSupervisor> supervisor_;
  const MobileReturnGateToken token_;
  const std::vector<MobileDetachFinalizationTarget> targets_;
  const std::array<std::uint8_t, 32> targetDigest_;
  const std::array<std::uint8_t, 32> persistentDigest_;
  const std::vector<std::shared_ptr<ChannelFinalizationLease>> finalizers_;
  std::mutex mu_;
  bool consumed_ = false;                  // guarded by mu_
  std::shared_ptr<base::Signal> entered_;  // guarded by mu_: the signal this lease installed
};

// Authority to complete a return found RETURNING at start.
class RecoveredMobileReturnCompletionLease {
 public:
  RecoveredMobileReturnCompletionLease(std::weak_ptr<CompanionSupervisor> supervisor,
                                       std::array<std::uint8_t, 32> attempt, BootGeneration boot,
                                       std::uint64_t gateGeneration,
                                       std::array<std::uint8_t, 32> persistentDigest)
      : supervisor_(std::move(supervisor)),
        attempt_(attempt),
        boot_(boot),
        gateGeneration_(gateGeneration),
        persistentDigest_(persistentDigest) {}
  RecoveredMobileReturnCompletionLease(const RecoveredMobileReturnCompletionLease&) = delete;
  RecoveredMobileReturnCompletionLease& operator=(const RecoveredMobileReturnCompletionLease&) =
      delete;

  std::array<std::uint8_t, 32> AttemptID() const { return attempt_; }
  BootGeneration Boot() const { return boot_; }
  base::Error Enter(const std::array<std::uint8_t, 32>& persistentDigest);
  void Finish();

 private:
  friend class CompanionSupervisor;
  const std::weak_ptr<CompanionSupervisor> supervisor_;
  const std::array<std::uint8_t, 32> attempt_;
  const BootGeneration boot_;
  const std::uint64_t gateGeneration_;
  const std::array<std::uint8_t, 32> persistentDigest_;
  std::mutex mu_;
  bool consumed_ = false;                  // guarded by mu_
  std::shared_ptr<base::Signal> entered_;  // guarded by mu_
};

}  // namespace attachsupervisor
