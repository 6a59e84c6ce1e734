// VaultPersistence: the start request records in the companion's open vault.
//
// Every start operation is one record ("mobile_start_request", schema 4)
// under an identifier derived from its owner and idempotency key, so one
// owner's request under one key has exactly one record. Every owner has one
// quota record ("mobile_start_owner_quota", schema 3) listing its open
// operations, sorted by idempotency key. Create writes the start record and
// the quota entry in one commit; the first CompareAndSwap into a terminal
// state removes the entry in the commit that stores the new state. No failure
// changes the vault.
//
//   auto p = cspstartrequest::NewVaultPersistence(store);
//   auto broker = cspstartrequest::New(p->get(), 2);
//
// Retention: the vault's 256 live records are shared with the rest of the
// companion, so the start requests keep to a fixed share of them however fast
// requests arrive:
// - Open requests ("AWAITING_USER", "APPROVED", "STARTING") are held by each
//   owner's prompt quota, which is what one agent's open prompts take from
//   another. All owners together hold at most kMaxOpenRecords, a bound only a
//   flood of attachments meets (a package holds at most three at once, and
//   a pending request expires within five minutes): a create beyond it is
//   refused with ErrQuotaExceeded.
// - Unknown outcomes ("OUTCOME_UNKNOWN") are terminal: they count against no
//   new request. They keep blocking a phone detach and answer the agent's
//   status reads, so retention keeps them longest: Create, when it finds
//   kMaxUnknownRecords of them, deletes all but the kUnknownKeptByPrune
//   newest (by the later of last event and expiry), so a detach stays
//   blocked by the newest.
// - Settled requests (terminal, other than "OUTCOME_UNKNOWN"): pruneSettled,
//   which the broker calls at construction, deletes those whose last event
//   and expiry both lie more than 24 hours back, with the quota records left
//   with no entry and no start record, then collects the tombstones. Create,
//   when it finds kMaxSettledRecords settled requests or fewer than
//   kFreeRecordSlots live records left free, deletes those too and, of the
//   rest, all but the kSettledKeptByPrune newest (by the later of last event
//   and expiry, so those a repeat could still match go last).
// So at most kMaxSettledRecords - 1 + kMaxUnknownRecords - 1 +
// kMaxOpenRecords start records are live, with at most one quota record per
// owner among them, and one record of forgotten unknown outcomes:
// kStartRecordShare in all. A repeat of a deleted request is refused when it
// is past its expiry; one of a deleted unknown outcome is refused with
// ErrCASConflict by Create (its start record identifier is kept among the
// kMaxForgottenUnknown last in the forgotten record); one of a settled
// request deleted early, with more than kSettledKeptByPrune requests settled
// after it, is taken as a new request.
//
// Reads: LoadAll keeps the records it validated keyed by record identifier,
// generation and committed digest from the vault's manifest, and decodes and
// validates only entries that changed, so a read costs one manifest walk
// once the records are known. The records it returns pass validateRecord.
//
// Concurrency: any thread. Each operation holds the instance's mutex for its
// whole run, vault reads and commit included; the vault's expectations catch
// writers on the same vault that do not share this mutex. Lock order: broker,
// admission owner table, this mutex, vault.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspstartrequest/persistence.h"
#include "companion/cspstartrequest/records.h"
#include "companion/cspvault/store.h"

namespace cspstartrequest {

inline constexpr std::string_view kStartRecordPurpose = "mobile_start_request";
inline constexpr std::uint64_t kStartRecordSchema = 4;
inline constexpr std::string_view kQuotaRecordPurpose = "mobile_start_owner_quota";
inline constexpr std::uint64_t kQuotaRecordSchema = 3;
inline constexpr std::string_view kQuotaDomain = "QS external Companion start prompt quota v1";
inline constexpr std::string_view kForgottenRecordPurpose = "mobile_start_forgotten_unknown";
inline constexpr std::uint64_t kForgottenRecordSchema = 1;
inline constexpr std::string_view kForgottenDomain =
    "QS external Companion start forgotten unknown outcomes v1";
inline constexpr std::string_view kAdmissionScopeName = "QS start request admission owners v1";
inline constexpr int kMaxPerOwnerLimit = 32;
inline constexpr int kCreateAttempts = 16;
// Live records a create leaves free for the rest of the companion before it
// deletes settled requests.
inline constexpr std::size_t kFreeRecordSlots = 64;
// How long a settled request is kept after its last event.
inline constexpr std::int64_t kSettledRetentionMS = 24 * 60 * 60 * 1000;
// Open requests of all owners together.
inline constexpr std::size_t kMaxOpenRecords = 48;
// Settled requests a create finds before it deletes the older ones, and how
// many of the newest the deletion keeps (so it runs once per batch).
inline constexpr std::size_t kMaxSettledRecords = 24;
inline constexpr std::size_t kSettledKeptByPrune = kMaxSettledRecords / 2;
// The same for unknown outcomes.
inline constexpr std::size_t kMaxUnknownRecords = 16;
inline constexpr std::size_t kUnknownKeptByPrune = kMaxUnknownRecords / 2;
// Deleted unknown outcomes whose (owner, key) a create still refuses; beyond,
// the oldest are forgotten first.
inline constexpr std::size_t kMaxForgottenUnknown = 512;
// The most live vault records the start requests take: start records, one
// quota record per owner among them, and the forgotten unknown outcomes.
inline constexpr std::size_t kStartRecordShare =
    2 * (kMaxSettledRecords - 1 + kMaxUnknownRecords - 1 + kMaxOpenRecords) + 1;
static_assert(kStartRecordShare + kFreeRecordSlots < cspvault::kMaxManifestEntries);

inline const base::FixedError ErrVaultRequired{"start request vault required"};
inline const base::FixedError ErrAdmissionOwnership{"start request admission ownership rejected"};
inline const base::FixedError ErrCreateRejected{"start request vault create rejected"};
inline const base::FixedError ErrQuotaPolicy{"start request quota policy rejected"};
inline const base::FixedError ErrQuota{"start request quota rejected"};
inline const base::FixedError ErrQuotaEntries{"start request quota entries rejected"};
inline const base::FixedError ErrQuotaContention{"start request quota contention"};
inline const base::FixedError ErrRecordRejected{"start request vault record rejected"};
inline const base::FixedError ErrQuotaRelease{"start request quota release rejected"};
inline const base::FixedError ErrQuotaBinding{"start request quota binding rejected"};
inline const base::FixedError ErrQuotaEntryMissing{"start request quota entry missing"};
inline const base::FixedError ErrManifestMismatch{"start request vault manifest mismatch"};
inline const base::FixedError ErrQuotaDecode{"start request quota decode rejected"};
inline const base::FixedError ErrQuotaIdentity{"start request quota identity rejected"};
inline const base::FixedError ErrRecordDecode{"start request vault record decode rejected"};
inline const base::FixedError ErrRetentionConflict{"start request retention conflict"};

struct quotaEntry {
  base::NullableBytes IdempotencyKey;  // 32 bytes
  base::NullableBytes OperationID;     // 16 bytes

  friend bool operator==(const quotaEntry&, const quotaEntry&) = default;
  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&quotaEntry::IdempotencyKey>(1),
                               Field<&quotaEntry::OperationID>(2));
  }
};

// One owner's open start operations, ascending by idempotency key.
struct quotaRecord {
  std::string Domain;
  base::NullableBytes AttachmentID;  // 32 bytes
  std::uint64_t Limit = 0;           // 1 to 32, not below the entry count
  std::vector<quotaEntry> Entries;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&quotaRecord::Domain>(1), Field<&quotaRecord::AttachmentID>(2),
                               Field<&quotaRecord::Limit>(3), Field<&quotaRecord::Entries>(4));
  }
};

// The start record identifiers (startRecordID) of deleted unknown outcomes,
// oldest first: a repeat of one must not be taken as a new request, since
// what it asked for may be running.
struct forgottenRecord {
  std::string Domain;
  std::vector<base::NullableBytes> StartIDs;  // 32 bytes each, at most kMaxForgottenUnknown

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&forgottenRecord::Domain>(1),
                               Field<&forgottenRecord::StartIDs>(2));
  }
};

cspvault::RecordID forgottenRecordID();

// Errors: ErrQuota (domain, owner, limit); ErrQuotaEntries (entry sizes, keys
// not strictly ascending).
base::Error validateQuota(const quotaRecord& q);

cspvault::RecordID startRecordID(base::ByteView attachment, base::ByteView idempotencyKey);
cspvault::RecordID quotaRecordID(base::ByteView attachment);

class VaultPersistence final : public Persistence {
 public:
  VaultPersistence(cspvault::Store store, std::shared_ptr<AdmissionOwners> owners);
  VaultPersistence(const VaultPersistence&) = delete;
  VaultPersistence& operator=(const VaultPersistence&) = delete;

  // Stores `record` (version 1, "AWAITING_USER") and adds it to its owner's
  // quota under `limit` (1 to 32), in one commit stamped `now`; retries
  // expectation conflicts, 16 attempts in all. Errors: ErrCreateRejected;
  // ErrCASConflict (the start record exists, the key is in the quota, or it
  // was the key of a deleted unknown outcome);
  // ErrQuotaPolicy (an unreadable quota, another limit or owner);
  // ErrQuotaExceeded (the owner holds `limit` open requests, or all owners
  // kMaxOpenRecords open ones); ErrQuota; ErrQuotaContention; the
  // retention's (see Retention); the encoder's and vault's.
  base::Error Create(const Record& record, int limit, base::WallTime now) override;

  // Replaces the stored record at `expectedVersion` (0: where none is stored)
  // with `next`, releasing the quota entry on the first move into a terminal
  // state, in one commit stamped `now`. Errors: ErrRecordRejected;
  // ErrCASConflict (version, identity or digest mismatch, or a vault
  // expectation conflict); ErrQuotaRelease; ErrQuotaBinding;
  // ErrQuotaEntryMissing; the encoder's and vault's.
  base::Error CompareAndSwap(std::uint64_t expectedVersion, const Record& next,
                             base::WallTime now) override;

  // Every stored start record, in manifest order, after checking every start
  // and quota record. Errors: cspvault::ErrResetRequired (an "operation_journal"
  // record of schema 2 to 4, or a start or quota record of another schema);
  // ErrManifestMismatch; ErrQuotaDecode; ErrQuotaIdentity; ErrRecordDecode;
  // the vault's (closed, blocked).
  base::Result<std::vector<Record>> LoadAll() override;

  std::shared_ptr<AdmissionOwners> admissionOwners() override { return owners_; }
  bool loadsValidated() const override { return true; }

  // Deletes settled requests past their 24 hours (see Retention above) and
  // collects the tombstones. Errors: ErrRetentionConflict; LoadAll's; the
  // vault's.
  base::Result<std::vector<OperationID>> pruneSettled(base::WallTime now) override;

  // The operations Create's retention deleted since the last call.
  std::vector<OperationID> takePruned() override;

 private:
  friend class VaultPersistenceTestPeer;
  friend base::Result<std::unique_ptr<VaultPersistence>> NewVaultPersistence(
      const cspvault::Store& store);
  struct Cached {
    std::uint64_t Generation = 0;
    std::array<std::uint8_t, 32> Digest{};
    std::optional<Record> Start;  // none for a quota record
  };

  base::Error checkOpen() const;
  base::Result<cspvault::ManifestPlaintext> manifest() const;
  base::Result<std::optional<cspvault::LoadedRecord>> read(const cspvault::RecordID& id) const;
  base::Error createAttempt(const Record& record, int limit, std::size_t open, base::WallTime now);
  base::Result<std::vector<Record>> loadLocked();
  struct Forgotten {
    forgottenRecord Record;
    cspvault::Expectation Expect;  // the record as read, or absent
  };
  base::Result<Forgotten> readForgotten() const;
  // Settled requests by age; with `byCount` also, of the settled requests
  // and of the unknown outcomes, each kind that reached its bound (every kind
  // when `crowded`), all but its newest (kSettledKeptByPrune,
  // kUnknownKeptByPrune).
  base::Result<std::vector<OperationID>> pruneLocked(base::WallTime now, bool byCount,
                                                     bool crowded);
  base::Error collectTombstones(base::WallTime now);

  std::mutex mu_;
  cspvault::Store store_;
  std::shared_ptr<AdmissionOwners> owners_;
  std::map<cspvault::RecordID, Cached> cache_;
  std::vector<OperationID> pruned_;  // by Create, not yet taken
  // Every commit goes through here; the store's Commit.
  std::function<base::Error(const cspvault::Transaction&)> commit_;
};

// The persistence over the open vault `store` (shared with the rest of the
// companion, which owns and closes it), with the vault's admission owner
// table. Tombstones of start and quota records that a deletion left behind
// (it was killed before collecting them) are collected first. Errors:
// ErrVaultRequired (absent store); ErrAdmissionOwnership (the scope holds
// another kind of value); the vault's ProcessScope and collection errors.
base::Result<std::unique_ptr<VaultPersistence>> NewVaultPersistence(const cspvault::Store& store);

}  // namespace cspstartrequest
