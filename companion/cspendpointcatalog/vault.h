// The vault-backed endpoint catalog: one durable catalog stream per attachment
// and companion boot, the lifecycle registry that says which streams may live,
// each stream's confirmation journal, pruning, retirement and the rotation of
// the registry to a new boot.
//
// Layout: the design names a sub-package "vault" for the storage side; here it
// is the vault_* files of this one package and namespace, since every package
// is one directory and one namespace, and the stream is the catalog's only
// storage.
//
// Records (all of purpose "endpoint_catalog"): per stream a catalog state
// (schema 1), up to sixteen event chunk slots of at most 384 events (schema 2)
// and a confirmation journal (schema 7); per vault one lifecycle registry
// (schema 3). A record of another schema version is refused.
//
// Stream states: absent → live (NewVaultStream wrote the empty state) →
// retired (Retire or the restart recovery deleted every record and marked the
// registry entry retired; a retired attachment never reopens in that boot).
// Chunk slots: absent → active → retired by pruning → active again when the
// ring of sixteen slots comes round.
//
// Every operation re-reads and re-checks the stream's whole record graph in one
// coherent vault read and writes through one optimistic vault transaction that
// expects every record its decision rests on, at most 64 attempts.
//
// Locks: each VaultStream has one mutex that serialises all of its operations
// and is held from the first read to the end of the commit; only the vault's
// own locks are taken under it; a caller that holds several streams at once
// takes them in ascending attachment order. Stream objects of one (attachment,
// boot), in one process or several, are kept apart by the vault's
// expectations alone.
//
//   auto stream = NewVaultStream(store, attachment, boot, now);
//   auto event = PublishWithRetention(**stream, "companion", "available",
//                                     "transport_restored", now);
//   auto poll = (*stream)->Poll(cursor, 64, now);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspendpointcatalog/catalog.h"
#include "companion/cspvault/store.h"

namespace cspendpointcatalog {

inline constexpr int kVaultAttempts = 64;
inline constexpr std::uint64_t kChunkSlots = 16;
inline constexpr std::uint64_t kEventsPerChunk = 384;
inline constexpr std::uint64_t kEventsPerBatch = 128;
inline constexpr std::uint64_t kRateLimitEvents = 5760;
inline constexpr std::uint64_t kDayMS = 86400000;
inline constexpr std::uint64_t kPruneSequenceDistance = 4096;
inline constexpr int kMaxPollLimit = 256;
inline constexpr std::size_t kMaxLifecycleEntries = 64;
// Confirmation sequences, channel generations and catalog versions the journal
// takes are at most 2^53 − 1.
inline constexpr std::uint64_t kMaxConfirmationNumber = 9007199254740991ULL;
inline constexpr std::size_t kMaxConfirmationEntries = 64;
inline constexpr std::size_t kMaxCanonicalResult = 4096;

// ---- Errors callers tell apart by identity ----------------------------------------
// Counts as success for every publisher.
inline const base::FixedError ErrAvailabilityUnchanged{"endpoint availability did not change"};
inline const base::FixedError ErrAvailabilityRateLimited{
    "endpoint availability rate limit reached"};
// The slot the next chunk needs still holds retained events; a prune may free it.
inline const base::FixedError ErrRetentionCapacityExhausted{
    "endpoint event retention capacity exhausted"};
inline const base::FixedError ErrConfirmationRejected{"endpoint catalog confirmation rejected"};
inline const base::FixedError ErrConfirmationCollision{
    "endpoint catalog confirmation idempotency collision"};
inline const base::FixedError ErrConfirmationNotFound{
    "endpoint catalog confirmation receipt not found"};
inline const base::FixedError ErrConfirmationQuota{
    "endpoint catalog confirmation receipt quota reached"};

// ---- Confirmation values ---------------------------------------------------------

struct ConfirmationRequest {
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::array<std::uint8_t, 32> ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
  std::uint64_t CatalogVersion = 0;
  Digest CatalogDigest{};
  std::array<std::uint8_t, 32> ConfirmationEpoch{};
  std::uint64_t ConfirmationSequence = 0;
  std::array<std::uint8_t, 32> ReceiptKeyDigest{};
  std::array<std::uint8_t, 32> OperationDigest{};
  bool MobileDetachReady = false;
  base::Bytes CanonicalResult;
  base::WallTime Now;
};

struct ConfirmationAckRequest {
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::array<std::uint8_t, 32> ConfirmationEpoch{};
  std::uint64_t ConfirmationSequence = 0;
  base::WallTime Now;
  base::WallTime Deadline;
  // Read again during the operation; the acknowledgement commits only while
  // its readings lie strictly before Deadline.
  std::function<base::WallTime()> Current;
};

struct ConfirmationReservation {
  std::array<std::uint8_t, 32> Epoch{};
  std::uint64_t Sequence = 0;
};

struct ConfirmationResult {
  base::Bytes CanonicalResult;  // the caller's copy
  bool Duplicate = false;       // an earlier identical call committed it
};

// SHA-256 of "QS endpoint confirmation epoch v1", 0, attachment, boot.
std::array<std::uint8_t, 32> confirmationEpoch(const AttachmentID& attachment,
                                               const BootGeneration& boot);
// "epc1:" / "epa1:" and 64 lower-case hex digits.
std::string ConfirmationIdempotencyKey(const AttachmentID& attachment, const BootGeneration& boot,
                                       const std::array<std::uint8_t, 32>& epoch,
                                       std::uint64_t sequence);
std::string ConfirmationAckIdempotencyKey(const AttachmentID& attachment,
                                          const BootGeneration& boot,
                                          const std::array<std::uint8_t, 32>& epoch,
                                          std::uint64_t sequence);
std::array<std::uint8_t, 32> ConfirmationReceiptKeyDigest(std::string_view key);

// ---- The stream ------------------------------------------------------------------

struct MobileDetachTarget;  // mobile_detach.h
struct vaultGraph;          // vault_records.h
struct mobileCatalogWriteSet;

class VaultStream {
 public:
  // A plain value over (store, attachment, boot): reads the stream's records
  // without creating anything. Operations on a value with an absent store or
  // a zero attachment or boot are refused with their input errors.
  VaultStream(cspvault::Store store, const AttachmentID& attachment, const BootGeneration& boot)
      : store_(std::move(store)), attachment_(attachment), boot_(boot) {}
  VaultStream(const VaultStream&) = delete;
  VaultStream& operator=(const VaultStream&) = delete;

  const AttachmentID& attachment() const { return attachment_; }
  const BootGeneration& boot() const { return boot_; }
  const cspvault::Store& store() const { return store_; }

  // Appends the change as the next event. ErrAvailabilityUnchanged (nothing
  // written) when the endpoint already has this state and reason;
  // ErrAvailabilityRateLimited; ErrRetentionCapacityExhausted; "endpoint
  // availability Vault event rejected" (bad input); "endpoint catalog Vault
  // state missing"; "endpoint catalog Vault sequence exhausted"; "endpoint
  // catalog body rejected" (a 65th endpoint); "endpoint availability Vault
  // publish CAS exhausted"; graph and vault errors unchanged. The emission time
  // is the later of now and the last update, so it never goes back.
  base::Result<Event> Publish(std::string_view endpoint, std::string_view state,
                              std::string_view reason, base::WallTime now);

  // Up to `limit` (1 to 256) events after `cursor`. SnapshotRequired (and no
  // events) when the cursor lies below the retained low watermark − 1.
  // Errors: "endpoint Vault event poll rejected"; "endpoint Vault event cursor
  // ahead of stream"; "endpoint catalog Vault state missing"; graph errors.
  base::Result<PollResult> Poll(std::uint64_t cursor, int limit, base::WallTime now);

  // The current catalog. "endpoint catalog Vault stream unavailable" for a
  // value without store or identity; "endpoint catalog Vault state missing".
  base::Result<cspendpointcatalog::Snapshot> Snapshot();

  // Drops the oldest chunks that are both 4096 sequences behind the high
  // watermark and whose newest event is at least 24 h older than `now` (a
  // trusted time); their slots are rewritten as retired chunks. Errors:
  // "trusted endpoint catalog prune rejected"; "trusted endpoint catalog clock
  // moved backwards" (now before the last update); "endpoint catalog Vault
  // prune CAS exhausted"; graph and vault errors.
  base::Error PruneTrusted(base::WallTime now);

  // Strict retirement: deletes every record of the stream in one commit that
  // also marks its registry entry retired, then collects their tombstones.
  // The deadline must lie at least 24 h after the last update and not after
  // now. Once retired, a further call only repeats the collection.
  base::Error Retire(base::WallTime retentionDeadline, base::WallTime now);

  // ---- Confirmation journal -------------------------------------------------------
  // One record per stream makes a controller's confirmation exactly-once. A
  // sequence is free (above HighestReserved), reserved, committed (Confirm),
  // authoritative (FinalizeConfirmation, only while no higher one is) or
  // retired (AcknowledgeConfirmation of it or of a higher authoritative one),
  // and never goes back. Every write expects the stream's registry entry live,
  // so a retired stream's journal is never written again. Refusals write
  // nothing. ErrConfirmationRejected, ErrConfirmationCollision,
  // ErrConfirmationNotFound and ErrConfirmationQuota are the shared values
  // callers test for; a stored journal of another schema version gives the
  // vault's outdated-format error.

  // Reserves the next sequence for a snapshot about to be handed out; refused
  // (ErrConfirmationRejected) when the catalog no longer has the snapshot's
  // version and digest. ErrConfirmationQuota at 2^53 − 1 reservations.
  base::Result<ConfirmationReservation> ReserveConfirmationSequence(
      base::WallTime now, const cspendpointcatalog::Snapshot& snapshot);
  // No error while the sequence is reserved and not retired.
  base::Error ConfirmationSequenceActive(const std::array<std::uint8_t, 32>& epoch,
                                         std::uint64_t sequence, base::WallTime now);
  // The stored canonical result of a finalised confirmation matching the
  // request; ErrConfirmationNotFound when none is finalised yet (the caller
  // then confirms), ErrConfirmationCollision when the stored one differs or
  // the sequence is retired. Writes nothing.
  base::Result<base::Bytes> ReconcileConfirmation(const ConfirmationRequest& request);
  // Commits the confirmation once; a repeat of the same fields answers the
  // stored result with Duplicate set and writes nothing. Needs the request's
  // catalog version and digest current and "companion" available.
  // ErrConfirmationQuota with 64 current entries.
  base::Result<ConfirmationResult> Confirm(const ConfirmationRequest& request);
  // Makes a committed confirmation authoritative (once; a repeat succeeds
  // without writing); ErrConfirmationRejected when a higher one already is.
  base::Error FinalizeConfirmation(const ConfirmationRequest& request);
  // True when the sequence is retired or authoritative; otherwise
  // ErrConfirmationRejected.
  base::Result<bool> ConfirmationAckEligible(const std::array<std::uint8_t, 32>& epoch,
                                             std::uint64_t sequence, base::WallTime now);
  // Retires every current entry up to an authoritative sequence (a retired
  // one succeeds without writing). Commits only while both readings of
  // request.Current lie strictly before its Deadline. After 64 conflicting
  // attempts ErrConfirmationQuota (a retryable busy state to callers).
  base::Error AcknowledgeConfirmation(const ConfirmationAckRequest& request);

  // ---- Mobile detach ---------------------------------------------------------------
  // This stream's detach target from its current catalog ("companion" must be
  // available) and the latest authoritative confirmation of its journal, read
  // under the stream's lock. Errors: "Mobile detach target resolution
  // rejected" (no stream, a time not after the epoch); "Mobile detach catalog
  // authority unavailable"; "Mobile detach confirmation authority
  // unavailable"; "Mobile detach confirmation authority is stale"; "Mobile
  // detach target rejected".
  base::Result<MobileDetachTarget> ResolveMobileDetachTarget(base::WallTime now);

 private:
  friend class VaultStreamTestPeer;
  // The detach and return effects hold the locks of their streams across one
  // commit and append their catalog events themselves.
  friend class mobileDetachStreams;

  // The catalog writes of one change of the "mobile" endpoint to `state` over
  // the loaded graph (mu_ held): the updated catalog state and the event
  // chunk, each with its expectation. Errors: "Mobile endpoint transition is
  // unavailable"; "Mobile detach catalog sequence exhausted"; "Mobile detach
  // reserved event capacity exhausted" (never evicts a chunk); "Mobile detach
  // catalog event rejected".
  base::Result<mobileCatalogWriteSet> prepareMobileCatalogEvent(const vaultGraph& graph,
                                                                std::string_view state,
                                                                std::string_view reason,
                                                                base::WallTime now) const;
  friend base::Error RecoverVaultLifecycleAfterExclusiveRestart(const cspvault::Store&,
                                                                base::WallTime,
                                                                const BootGeneration&);

  bool present() const;
  // The retirement procedure; strict is Retire's, the restart recovery runs it
  // without the strict checks.
  base::Error retire(base::WallTime deadline, base::WallTime now, bool strict);
  // Its first half, with mu_ held: the retirement commit, or only checks when
  // the entry was retired already. The tombstone collection follows.
  base::Error retireCommitLocked(base::WallTime deadline, base::WallTime now, bool strict);
  base::Error collectRetired(base::WallTime deadline, base::WallTime now);

  std::mutex mu_;
  cspvault::Store store_;
  AttachmentID attachment_{};
  BootGeneration boot_{};
};

// Registers the attachment in this boot's lifecycle registry and creates the
// empty catalog when there is none; an existing stream is opened without a
// write. Errors: "endpoint catalog Vault stream rejected"; the registry's
// ("... lifecycle retired", "... attachment limit reached", "... boot
// mismatch", ...); "endpoint catalog Vault initialization CAS exhausted".
base::Result<std::unique_ptr<VaultStream>> NewVaultStream(const cspvault::Store& store,
                                                          const AttachmentID& attachment,
                                                          const BootGeneration& boot,
                                                          base::WallTime now);

// Publish, and when the stream's ring is full (ErrRetentionCapacityExhausted)
// a trusted prune at the same time and one more Publish. Publishers call this
// rather than Publish: without it a long-lived attachment would fail every
// publication after 6144 events of one boot. Runs outside the stream's lock
// (each step takes it).
base::Result<Event> PublishWithRetention(VaultStream& stream, std::string_view endpoint,
                                         std::string_view state, std::string_view reason,
                                         base::WallTime now);

// ---- Restart rotation ------------------------------------------------------------

// Replaces the registry of `previous` (every entry retired) with an empty one
// of `next`. Errors: "endpoint catalog Vault lifecycle rotation rejected";
// "... lifecycle missing"; "... lifecycle boot mismatch"; "... lifecycle still
// active"; "endpoint catalog Vault lifecycle rotation CAS exhausted".
base::Error RotateVaultLifecycle(const cspvault::Store& store, base::WallTime now,
                                 const BootGeneration& previous, const BootGeneration& next);

// At an exclusive start with `current`: retires every stream the registry
// lists for an earlier boot (deadline = now, without the strict checks), then
// rotates the registry to `current`. Nothing to do without a registry or with
// one of `current`. The first error ends it; what was retired stays retired,
// and a rerun finishes the rest.
base::Error RecoverVaultLifecycleAfterExclusiveRestart(const cspvault::Store& store,
                                                       base::WallTime now,
                                                       const BootGeneration& current);

}  // namespace cspendpointcatalog
