// VaultLoginStore: the login flow's store (csplogin::Store) over the
// supervisor's vault persistence. A plain value; copies share the
// persistence, whose mutex serialises every operation of the store with the
// supervisor's other record writers and is held by each from its first vault
// read to its commit.
//
//   auto store = cspsupervisor::NewVaultLoginStore(persistence, companionPrivate);
//   if (auto err = store->PersistOpaqueServerSetup(now, setup)) ...  // once, at creation
//   flowConfig.Store = &*store;                                     // Resolve, CommitChannel
//
// Resolve answers a login intent from the stored enrollment records: the
// binding record found by login handle, the consent record by its digest, the
// credential head, the registration record and the server setup, and plans
// the channel (a new attachment and slot, an additional slot of an attachment,
// a rekey of an existing slot, or the recovery of an enrollment: status 1 when
// the stored receipt and the enrollment state confirm it within its
// acknowledgement window, 2 otherwise). It writes nothing and reports every
// failure as "login unavailable".
//
// CommitChannel repeats the decisive checks under the same mutex and commits
// in one vault transaction: the channel slot at its new generation, the
// deletion of a retired enrollment's state and receipt, the activation of a
// pending credential graph (deleting the old active graph's records and
// archiving its audits) or the move of the active graph to the new slot
// (deleting the previous slot), and the credential head. Right after the
// commit the tombstones of the retired enrollment's records and of the
// previous slot are collected, so that logins never fill the manifest's
// tombstone bound; the old active graph's stay until the next generation's
// start collects them. A commit cannot be repeated: the slot has moved on
// ("channel slot CAS conflict").
//
// The "opaque_server_setup" record holds a setup's secret bytes under
// vaultRecordID("QS vault OPAQUE server setup id v1", setup ID), written once
// and never rewritten or deleted; setups of other generations sit beside it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/csplogin/store.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspsupervisor/enrollment_graph.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsupervisor {

class VaultLoginStore final : public csplogin::Store {
 public:
  // The material and plan for a verified intent, with the flow's 16-byte boot
  // generation and the acceptance time. Error: ErrLoginUnavailable, whatever
  // the cause. The record's secrets are the caller's copies.
  base::Result<csplogin::Resolution> Resolve(const csplogin::LoginIntentBody& intent,
                                             base::ByteView bootGeneration,
                                             base::WallTime now) override;

  // Commits the channel at the store's wall-clock time. Errors
  // (login_errors.h), in the order of the checks: ErrSlotCommit, ErrSlotCAS,
  // ErrSlotBinding, ErrSlotAuthorization, ErrChannelHead, ErrLegacyGeneration,
  // ErrLegacyAudit, ErrHeadChanged, ErrHeadBinding, ErrChannelEnrollment,
  // ErrRetirementGraph, ErrRetiredGraphUnavailable, ErrRetiredGraphRejected,
  // ErrRetiredAuditArchive, ErrPreviousSlot, ErrActivatedHead; the slot
  // encoder's, ErrCredentialTransactionExpectation and the vault's, unchanged.
  // An error of the tombstone collection comes after the commit took effect
  // (the slot stands, its deleted records stay tombstoned) and still fails the
  // login.
  base::Error CommitChannel(const csplogin::DurableCommit& commit) override;

  // Stores the setup once (VaultPersistence::PersistOpaqueServerSetup).
  base::Error PersistOpaqueServerSetup(base::WallTime at,
                                       const cspopaque::ServerSetup& setup) const;

  // The companion identity's Ed25519 public key: verifies the receipts it
  // signed at enrollment.
  const std::array<std::uint8_t, 32>& companionPublic() const { return companionPublic_; }

 private:
  friend base::Result<VaultLoginStore> NewVaultLoginStore(std::shared_ptr<VaultPersistence>,
                                                          base::ByteView, base::Random&,
                                                          const base::WallClock&, RouteSetRestorer);
  friend class VaultLoginStoreTestPeer;
  struct Resolver;
  struct Committer;
  friend struct Committer;

  EnrollmentGraphInputs graphInputs() const;
  // Resolve with the inner cause of a failure.
  base::Result<csplogin::Resolution> resolveDetailed(const csplogin::LoginIntentBody& intent,
                                                     base::ByteView bootGeneration,
                                                     base::WallTime now);

  std::shared_ptr<VaultPersistence> persistence_;
  std::array<std::uint8_t, 32> companionPublic_{};
  base::Random* random_ = nullptr;
  const base::WallClock* clock_ = nullptr;
  std::shared_ptr<const RouteSetRestorer> restorer_;
};

// The store over `persistence` (present, over an open vault), with the public
// half (last 32 bytes) of the companion's 64-byte private key and the
// system's secure random source (new attachment and slot identifiers). The
// wall clock stamps channel commits; `restorer` restores the route sets that
// post-join enrollments persisted (without one, such an enrollment does not
// validate). Error: ErrLoginPersistenceRequired.
base::Result<VaultLoginStore> NewVaultLoginStore(
    std::shared_ptr<VaultPersistence> persistence, base::ByteView companionPrivate,
    base::Random& random = base::SystemRandom(),
    const base::WallClock& clock = base::SystemWallClock(), RouteSetRestorer restorer = {});

}  // namespace cspsupervisor
