// The status-2 recovery store: the operations over the status-2 recovery
// records (status2_recovery_record.h) in a package's vault.
//
//   putStatus2Recovery        the post-join owner's write, a compare-and-swap on
//                             the stage: none -> "release_prepared" ->
//                             "endpoint_waiting" -> "reconciliation_published"
//   deleteStatus2Recovery     after a successful retry login, only at
//                             "reconciliation_published"
//   retireInterruptedStatus2Recovery
//                             after a failed preparation, at any stage
//   retireValidatedStatus2Recoveries
//                             the shared retirement: one delete commit, or,
//                             when the manifest has no room for the
//                             tombstones, a rewrite in place as
//                             "interrupted_terminal"
//   collectStatus2RecoveryTombstones
//                             drops every "status2_recovery" tombstone
//   reconcileInterruptedStatus2Recoveries
//                             the start-up recovery: every record still
//                             present is retired (never resumed) in one commit
//
// Usage sketch (the package's opening, then the post-join owner):
//
//   if (auto err = reconcileInterruptedStatus2Recoveries(vault, now))
//     return base::Wrap(err, "portable Companion status-2 startup recovery failed");
//   putStatus2Recovery(vault, "", now, {attachment, routeSet, kStageReleasePrepared, core});
//   putStatus2Recovery(vault, kStageReleasePrepared, now, {..., kStageEndpointWaiting, core,
//                                                          observation});
//   ...
//   deleteStatus2Recovery(vault, now, attachment);   // the retry login succeeded
//
// Times: the write, the shared retirement and the start-up recovery refuse a
// time that is not after the Unix epoch (Unix milliseconds of at least 1);
// the delete, the retirement after a failure and the collection refuse only
// the zero time. Record times are the operation's time in Unix milliseconds.
//
// Errors: one fixed text per failure. The vault's commit errors of the write
// and the delete pass through unchanged; those of the retirement and the
// collection are wrapped ("<text>: <vault's text>", the vault's error kept
// as the cause).
//
// Concurrency: nothing here locks. The vault serialises commits, and every
// commit carries the expectations of what was read, so a concurrent change to
// a record fails the commit instead of being overwritten. Decoded records,
// plaintexts and encoded bodies are wiped when the operation that holds them
// ends.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspcompanionrecords/status2_recovery_record.h"
#include "companion/cspvault/store.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrStatus2PersistenceUnavailable{
    "portable Companion status-2 persistence unavailable"};
inline const base::FixedError ErrStatus2PersistenceRejected{
    "portable Companion status-2 persistence rejected"};
inline const base::FixedError ErrStatus2PersistenceBinding{
    "portable Companion status-2 persistence binding rejected"};
inline const base::FixedError ErrStatus2PersistenceMissing{
    "portable Companion status-2 persistence missing"};
inline const base::FixedError ErrStatus2PersistenceTransition{
    "portable Companion status-2 persistence transition rejected"};
inline const base::FixedError ErrStatus2PersistenceEncoding{
    "portable Companion status-2 persistence encoding rejected"};
inline const base::FixedError ErrStatus2RetirementUnavailable{
    "portable Companion status-2 retirement unavailable"};
inline const base::FixedError ErrStatus2RetirementRejected{
    "portable Companion status-2 retirement rejected"};
inline const base::FixedError ErrStatus2InterruptedRetirementUnavailable{
    "portable Companion interrupted status-2 retirement unavailable"};
inline const base::FixedError ErrStatus2InterruptedRetirementRejected{
    "portable Companion interrupted status-2 retirement rejected"};
inline const base::FixedError ErrStatus2InterruptedRetirementBinding{
    "portable Companion interrupted status-2 retirement binding rejected"};
inline const base::FixedError ErrStatus2Terminalization{
    "portable Companion status-2 terminalization rejected"};
inline const base::FixedError ErrStatus2TerminalEncoding{
    "portable Companion status-2 terminal encoding rejected"};
inline const base::FixedError ErrStatus2GarbageCollectionUnavailable{
    "portable Companion status-2 garbage collection unavailable"};
inline const base::FixedError ErrStatus2Tombstone{"portable Companion status-2 tombstone rejected"};
inline const base::FixedError ErrStatus2StartupUnavailable{
    "portable Companion status-2 startup recovery unavailable"};
inline const base::FixedError ErrStatus2StartupManifest{
    "portable Companion status-2 startup manifest rejected"};
inline const base::FixedError ErrStatus2StartupEntry{
    "portable Companion status-2 startup entry rejected"};
inline const base::FixedError ErrStatus2StartupSnapshot{
    "portable Companion status-2 startup snapshot rejected"};
inline const base::FixedError ErrStatus2StartupRecord{
    "portable Companion status-2 startup record rejected"};
inline const base::FixedError ErrStatus2StartupBinding{
    "portable Companion status-2 startup binding rejected"};

// The texts before ": <vault's text>" of the wrapped commit and collection
// failures.
inline constexpr std::string_view kStatus2TerminalizationCommitText =
    "portable Companion status-2 terminalization rejected";
inline constexpr std::string_view kStatus2DeletionCommitText =
    "portable Companion status-2 deletion rejected";
inline constexpr std::string_view kStatus2CollectionText =
    "portable Companion status-2 garbage collection rejected";

// Most status-2 tombstones one collection round hands the vault.
inline constexpr std::size_t kStatus2CollectionRound = 64;

// The new record of a write. Views, read during the call only; an empty byte
// field is an absent one. CreatedAtMS 0 means the write's time; a record that
// is found keeps its own.
struct status2RecoveryWrite {
  attachsupervisor::AttachmentID AttachmentID;
  std::array<std::uint8_t, 32> RouteSetSHA256{};
  std::string_view Stage;
  base::ByteView Core;
  base::ByteView WaitingObservation;
  base::ByteView RetryRelease;
  base::ByteView Reconciliation;
  std::uint64_t CreatedAtMS = 0;
};

// A record read for retirement: its identifier, the expectation of what was
// read (exists, its generation and committed digest) and the decoded record.
// Its holder wipes the record (wipeStatus2Recovery) when done.
struct validatedStatus2Recovery {
  cspvault::RecordID id{};
  cspvault::Expectation expectation;
  status2RecoveryRecord record;
};

// Writes the attachment's record at `next.Stage` when the stored one is at
// `expectedStage` (empty: no record may exist), bound to the same attachment
// and route set. The stored CreatedAtMS is kept; UpdatedAtMS is `now` and
// never earlier than the stored one. One commit (one put, one expectation,
// timestamp `now`).
//
// Errors, in order: ErrStatus2PersistenceUnavailable (absent vault, zero
// attachment or route-set digest, `now` not after the epoch);
// ErrStatus2PersistenceRejected (stored record of another purpose or schema,
// undecodable, invalid, or at another stage); ErrStatus2PersistenceBinding;
// ErrStatus2PersistenceMissing (a stage expected, no record);
// ErrStatus2PersistenceTransition (the new record invalid, or older than the
// stored one); ErrStatus2PersistenceEncoding; the commit's error unchanged.
base::Error putStatus2Recovery(cspvault::Store& vault, std::string_view expectedStage,
                               base::WallTime now, const status2RecoveryWrite& next);

// Deletes the attachment's record, which must be at
// "reconciliation_published", in one commit expecting what was read. Its
// tombstone is left for the next retirement's collection.
//
// Errors: ErrStatus2RetirementUnavailable (absent vault, zero attachment, zero
// time); ErrStatus2RetirementRejected (absent, of another purpose or schema,
// undecodable, invalid or at another stage: the record is left as it is);
// the commit's error unchanged.
base::Error deleteStatus2Recovery(cspvault::Store& vault, base::WallTime now,
                                  const attachsupervisor::AttachmentID& attachment);

// Retires the attachment's record, at any stage, through
// retireValidatedStatus2Recoveries.
//
// Errors: ErrStatus2InterruptedRetirementUnavailable (absent vault, zero
// attachment or route-set digest, zero time);
// ErrStatus2InterruptedRetirementRejected (absent, of another purpose or
// schema, undecodable or invalid); ErrStatus2InterruptedRetirementBinding
// (another attachment or route set); those of
// retireValidatedStatus2Recoveries.
base::Error retireInterruptedStatus2Recovery(cspvault::Store& vault, base::WallTime now,
                                             const attachsupervisor::AttachmentID& attachment,
                                             const std::array<std::uint8_t, 32>& routeSetSHA256);

// Retires `records` (each with the expectation of what was read). The
// status-2 tombstones are collected first. When the records plus the
// manifest's tombstones would exceed the vault's 512, each record not yet
// "interrupted_terminal" is rewritten as that stage (its former stage in
// InterruptedStage, UpdatedAtMS the later of its own and `now`) in one
// commit, and nothing is committed when none needs it; otherwise all are
// deleted in one commit and the tombstones collected again. With no records
// only the collection runs.
//
// Errors: ErrStatus2RetirementUnavailable (absent vault, `now` not after the
// epoch); those of collectStatus2RecoveryTombstones; ErrStatus2Terminalization
// (a rewritten record invalid); ErrStatus2TerminalEncoding;
// "portable Companion status-2 terminalization rejected: <cause>" and
// "portable Companion status-2 deletion rejected: <cause>" for the commit.
base::Error retireValidatedStatus2Recoveries(cspvault::Store& vault,
                                             std::span<const validatedStatus2Recovery> records,
                                             base::WallTime now);

// Drops every "status2_recovery" tombstone in rounds of at most 64, in
// manifest order, each due since the Unix epoch, reading the manifest again
// before each round until none is left. Commits nothing when there is none.
//
// Errors: ErrStatus2GarbageCollectionUnavailable (absent vault, zero time);
// ErrStatus2Tombstone (a tombstone of a round whose id is not 32 bytes);
// "portable Companion status-2 garbage collection rejected: <cause>"; the
// rounds before a failure stay collected.
base::Error collectStatus2RecoveryTombstones(cspvault::Store& vault, base::WallTime now);

// The start-up recovery, run once while the package opens: validates the
// vault's header and manifest, checks every "status2_recovery" entry against
// its record (schema, generation, identifier, digest, exact decoding,
// validity, the attachment hashing to the identifier) and retires them all
// with retireValidatedStatus2Recoveries. Any failure stops it; a collection
// or the retirement commit made before it stays.
//
// Errors, in order: ErrStatus2StartupUnavailable (absent vault, `now` not
// after the epoch); ErrStatus2StartupManifest; per entry
// ErrStatus2StartupEntry, ErrStatus2StartupSnapshot, ErrStatus2StartupRecord,
// ErrStatus2StartupBinding; those of retireValidatedStatus2Recoveries.
base::Error reconcileInterruptedStatus2Recoveries(cspvault::Store& vault, base::WallTime now);

}  // namespace cspcompanionrecords
