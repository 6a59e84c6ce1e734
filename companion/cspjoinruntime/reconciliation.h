// RunCompanionPreparedReconciliation: after a reconciliation join
// (RunCompanionReconciliationJoin), settles the agent's prepared enrollment
// candidates over the same connection and join transport.
//
//   in  request blob (signed by the agent)        VerifyRequest
//       the request must still be answerable: deadline after now, at most
//       300000 ms away (checked again right before the commit)
//   in  one evidence blob per reference, in order  VerifyCandidateEvidence
//       ValidateCandidateBatch
//       ReconcilePreparedEnrollments   one vault commit: outcome, audit and
//                                      clean-up intent; the signed response
//       RevokeAttachments              the attachments the outcome retires
//       CompletePreparedReconciliationCleanup
//   out response blob (signed by the companion)
//
// Blobs travel as reconciliation_blob.h describes. Nothing is written before
// the response: a run that fails earlier sends nothing, and a failed
// revocation or completion leaves the clean-up intent pending in the vault
// for the replay at the next start. On every return after the deadline was
// set: the response blob, the candidates and the request blob are wiped, the
// join transport is closed and the deadline removed (in that order). The
// connection stays open.
//
// One run per connection on the caller's task; no tasks, no locks of its own.
// RevokeAttachments runs on that task and may take the supervisor's locks.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/cspreconcile/records.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspjoinruntime {

inline const base::FixedError ErrReconciliationConfiguration{
    "Companion prepared reconciliation configuration rejected"};
inline const base::FixedError ErrEvidenceBatch{
    "Companion prepared reconciliation evidence batch rejected"};
inline const base::FixedError ErrCleanupPending{
    "Companion prepared reconciliation cleanup pending"};
inline const base::FixedError ErrCleanupCompletionUnknown{
    "Companion prepared reconciliation cleanup completion unknown"};

// What the run needs of the vault persistence; VaultReconciliation adapts
// cspsupervisor::VaultPersistence.
class ReconciliationPersistence {
 public:
  virtual ~ReconciliationPersistence() = default;
  virtual base::Result<cspsupervisor::VaultPersistence::Reconciled> ReconcilePreparedEnrollments(
      std::span<const cspreconcile::Candidate> candidates, base::ByteView companionPrivate,
      const cspreconcile::RequestBody& request, base::ByteView requestDigest,
      const cspidentity::Binding& agent, const cspidentity::Binding& companion,
      base::WallTime now) = 0;
  virtual base::Error CompletePreparedReconciliationCleanup(
      const cspsupervisor::ReconcileID& intentID, base::WallTime now) = 0;
};

class VaultReconciliation final : public ReconciliationPersistence {
 public:
  explicit VaultReconciliation(cspsupervisor::VaultPersistence& vault) : vault_(vault) {}
  base::Result<cspsupervisor::VaultPersistence::Reconciled> ReconcilePreparedEnrollments(
      std::span<const cspreconcile::Candidate> candidates, base::ByteView companionPrivate,
      const cspreconcile::RequestBody& request, base::ByteView requestDigest,
      const cspidentity::Binding& agent, const cspidentity::Binding& companion,
      base::WallTime now) override {
    return vault_.ReconcilePreparedEnrollments(candidates, companionPrivate, request, requestDigest,
                                               agent, companion, now);
  }
  base::Error CompletePreparedReconciliationCleanup(const cspsupervisor::ReconcileID& intentID,
                                                    base::WallTime now) override {
    return vault_.CompletePreparedReconciliationCleanup(intentID, now);
  }

 private:
  cspsupervisor::VaultPersistence& vault_;
};

using AttachmentRevoker = std::function<base::Error(std::vector<cspsupervisor::ReconcileID>)>;

struct CompanionPreparedReconciliationConfig {
  cspjoinflow::CompanionReconciliationContext Context;  // Transport present, T0 not empty
  ReconciliationPersistence* Persistence = nullptr;     // required
  cspidentity::Binding Agent;                           // valid
  cspidentity::Binding Companion;                       // valid
  base::SecretBytes CompanionPrivate;                   // 64 bytes
  std::chrono::nanoseconds Timeout{0};                  // normalised as for a join
  std::function<base::WallTime()> Now;                  // none: the system clock
  AttachmentRevoker RevokeAttachments;                  // required
  base::ContinuousClock* DeadlineClock = nullptr;       // none: the system's
};

// No error once the whole response was sent. Errors:
// ErrReconciliationConfiguration (before anything is read); the deadline's;
// the blob reader's (reconciliation_blob.h); cspreconcile::ErrRequest,
// ErrEvidence, ErrEvidenceSubstitution; cspsupervisor::ErrReconcileResponse
// for a request that can no longer be answered (nothing committed);
// ErrEvidenceBatch; the persistence's; ErrCleanupPending;
// ErrCleanupCompletionUnknown; the blob writer's.
base::Error RunCompanionPreparedReconciliation(cspcarrier::Conn* conn,
                                               CompanionPreparedReconciliationConfig config);

// Overwrites every byte field of each candidate with zeros and empties it;
// the two generations stay.
void clearRuntimeCandidates(std::vector<cspreconcile::Candidate>& candidates);

}  // namespace cspjoinruntime
