// The open portable vault.
//
// A Store holds the vault root's lock and the whole live content of the vault,
// decrypted, in memory. Reads are served from memory and never touch the disk;
// commits and garbage collection write new immutable files and then replace
// the signed head, which is the one step at which a change takes effect.
//
//   auto store = cspvault::Store::Open(root, passphrase, {});
//   auto [rec, found] = store->Get(id);
//   Transaction tx;  // puts, deletes, expectations built from what was read
//   if (base::Is(store->Commit(tx), ErrExpectationConflict)) { /* reread, retry */ }
//   store->Close();
//
// States:
//
//   open     everything is served; reads return copies
//   blocked  Header and Manifest give zero values, Get not found; GetChecked,
//            GetMany and GetManySelected ErrPublicationOutcomeUnknown;
//            ProcessScope is served; commits answer "portable vault is closed"
//   closed   Header and Manifest give zero values, Get not found; everything
//            else answers "portable vault is closed"
//
// A store becomes blocked when disk and memory may differ (a commit's deadline
// passed after the head was replaced, the head's directory flush failed after
// its rename, the clean-up after a closed gate failed); only Close and a new
// Open end it. Close is final.
//
// Handles: a Store is a handle to one open vault, like a pointer. Copies refer
// to the same vault (Close through one closes it for all); a default-made
// Store is absent and answers as a closed store (reads, Close) or with the
// operation's input error.
//
// Concurrency: every operation may be called from any thread. Reads run in
// parallel and also while a commit writes and flushes its files; a commit
// installs its new state in one short exclusive step, so every read sees the
// state before or after a whole commit. Commits, garbage collection and Close
// run one at a time. The selector of GetManySelected, the factory of
// ProcessScope and the gate of CommitGuarded run under the store's locks and
// must not call the same store: such a call is refused with ErrReentrantCall
// (Header and Manifest then give zero values, Get not found). Apart from them
// the store calls no caller code under its locks, so its lock is the innermost
// lock of every caller.
//
// Memory: records are kept in immutable shared buffers, which a commit carries
// over without copying; a buffer is wiped when its last holder (the current
// state, or a state a read is still copying from) lets go. Everything a read
// returns is the caller's own deep copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/keys.h"
#include "companion/cspvault/root.h"
#include "companion/cspvault/store_errors.h"
#include "companion/cspvault/store_types.h"

namespace cspvault {

// Bounds of the coherent reads and process scopes.
inline constexpr std::size_t kMaxGetMany = 64;
inline constexpr std::size_t kMaxSelectedIDs = 130;
inline constexpr std::size_t kMaxSelectedClasses = 8;
inline constexpr std::size_t kMaxSelectedCandidates = 130;
inline constexpr std::size_t kMaxSelectedRecords = 130;
inline constexpr std::size_t kMaxProcessScopes = 16;
inline constexpr std::size_t kMaxProcessScopeName = 128;
// Longest CommitWithin duration.
inline constexpr base::Duration kMaxCommitWithin = std::chrono::seconds(5);
// Largest garbage collection batch.
inline constexpr std::size_t kMaxEligibilities = 64;

// A value shared by every user of one open vault under one scope name. Users
// derive their coordinator from it and convert the returned pointer back
// (std::dynamic_pointer_cast).
class ProcessScopeValue {
 public:
  virtual ~ProcessScopeValue() = default;
};

// A scope value that also derives from this is closed once when its vault
// closes, after the store's locks are released (it may call the store and
// will find it closed). Other values are simply dropped.
class ProcessScopeCloser {
 public:
  virtual ~ProcessScopeCloser() = default;
  virtual void CloseProcessScope() = 0;
};

using ProcessScopeFactory = std::function<std::shared_ptr<ProcessScopeValue>()>;

// Decides whether a candidate record joins a snapshot; an error ends the read
// with that error.
using RecordSelector =
    std::function<base::Result<bool>(const RecordID& id, const LoadedRecord& record)>;

// Asked once, just before the head is replaced: true lets the commit take effect.
using CommitGate = std::function<bool()>;

// The clocks and random source of a store. Null members use the system's.
struct StoreOptions {
  // Stands in for a zero creation time or Timestamp.
  base::WallClock* wallClock = nullptr;
  // Commit deadlines (CommitWithin) run on it.
  base::ContinuousClock* monotonicClock = nullptr;
  // Package ids, salts, nonces.
  base::Random* random = nullptr;
};

struct StoreState;

class Store {
 public:
  // An absent store.
  Store() = default;

  // True for a handle made by Create or Open (also after Close).
  bool present() const { return state_ != nullptr; }

  // True when both handles refer to one open vault (copies of one Create or
  // Open); two absent handles are not the same vault.
  bool SameVault(const Store& other) const { return state_ && state_ == other.state_; }

  // Creates a new vault in `root` (an absolute path; its parent must exist)
  // and opens it. `now` is the creation time (the zero time means the wall
  // clock's); before 1970 it is written as 0. Writes, in order, the header,
  // the header check record, the empty manifest of generation 1 and the first
  // head.
  //
  // Errors, in order: passphrase errors (NormalizePassphrase, with
  // `trivialWords`); "initialize portable vault root: <cause>"; "lock portable
  // vault root: <cause>" ("portable vault is already locked" when another
  // opener holds it); ErrEncodeHeader; "publish portable vault header: <cause>"
  // (also when a vault already exists there, which stays untouched); key
  // derivation errors; header check encryption errors; "publish portable vault
  // header check: <cause>"; manifest encryption errors; "publish initial
  // portable vault manifest: <cause>"; head signing errors; "publish initial
  // portable vault head: <cause>". A create that fails after publishing files
  // removes the files it published (never a file it found) before it releases
  // the lock, so the root can be created again. A root that a create left
  // unfinished anyway (it was killed, or that removal failed) is recognised
  // under the lock: it holds no head and nothing but the header, the header
  // check record of that header, a manifest of generation 1 and staging files.
  // Exactly those files are removed ("clean incomplete portable vault root:
  // <cause>" when that fails) and the vault is created anew. A root with a head,
  // or with any other file, is never cleaned.
  static base::Result<Store> Create(std::string root, std::string_view passphrase,
                                    base::WallTime now, std::span<const std::string> trivialWords,
                                    StoreOptions options = {});

  // Opens the vault in `root`: proves the passphrase against the header check
  // record, verifies the head, decrypts and cross-checks the active manifest
  // and every live record, and removes the files the current generation does
  // not reference (superseded generations, leftovers of interrupted commits,
  // staging files in all three directories), after flushing "heads" so that
  // the head it opened is durable first.
  //
  // Errors, in order: passphrase errors; "validate portable vault root:
  // <cause>"; "lock portable vault root: <cause>"; ErrIncompleteVault (a root
  // that a create left unfinished, as Create recognises it; nothing is
  // changed); "read portable vault header: <cause>"; ErrHeader; key derivation errors; listing
  // errors; ErrMalformedRecordFileName (any name in "records" that is neither a record file nor a
  // staging file); ErrMultipleHeaderChecks; ErrHeaderCheckMissing; ErrOpenPassphraseOrHeaderCheck
  // (a wrong passphrase, or a header check file that cannot be read, does not match its name or
  // does not authenticate); "read portable vault head: <cause>"; head verification errors; manifest
  // file naming errors; ErrMalformedManifestFileName; ErrMalformedHeadFileName;
  // "read active portable vault manifest: <cause>"; manifest decryption errors;
  // ErrActiveManifestMetadata; ErrResetRequired (a manifest record of another
  // schema version than 2); ErrActiveManifest; "read active portable vault
  // record: <cause>"; ErrActiveRecord; ErrCleanUnreachable (its cause stays
  // matchable). Until the clean-up no file is changed, so a refused open (a
  // wrong passphrase included) leaves every vault file as it was.
  static base::Result<Store> Open(std::string root, std::string_view passphrase,
                                  std::span<const std::string> trivialWords,
                                  StoreOptions options = {});

  // ---- Reads (shared lock; never the disk) --------------------------------------

  // Open: a deep copy of the header. Otherwise the zero Header, which fails
  // Header::Validate: callers validate it and treat a failure as an
  // unavailable vault.
  cspvault::Header Header() const;

  // Open: a deep copy of the current manifest. Otherwise the zero manifest.
  ManifestPlaintext Manifest() const;

  // Open: the committed digests of the current manifest record and head.
  // Otherwise all zeros.
  Digest32 ManifestDigest() const;
  Digest32 HeadDigest() const;

  // The live record with this id (a deep copy) and true; the zero record and
  // false when there is none, and also when the store is blocked, closed or
  // absent. Callers whose decision rests on absence use GetChecked instead.
  // Callers check purpose, schema version and generation in the AAD
  // themselves.
  std::pair<LoadedRecord, bool> Get(const RecordID& id) const;

  // Tells found (a deep copy), absent (nullopt) and unavailable (an error)
  // apart. Errors: ErrReadRecord (an all-zero id, which cannot be live);
  // ErrVaultClosed (closed or absent); ErrPublicationOutcomeUnknown (blocked);
  // ErrReentrantCall.
  base::Result<std::optional<LoadedRecord>> GetChecked(const RecordID& id) const;

  // One coherent read of 1 to 64 ids (duplicates count once); ids without a
  // record are missing from the map. Errors: ErrBoundedRead (absent store, no
  // id, more than 64); ErrReadRecord (an all-zero id, checked before the
  // state); ErrVaultClosed; ErrPublicationOutcomeUnknown (blocked);
  // ErrReentrantCall.
  base::Result<std::map<RecordID, LoadedRecord>> GetMany(std::span<const RecordID> ids) const;

  // One coherent read, of one transaction generation: the requested records,
  // the records of `classes` that `selector` takes, and the manifest. A
  // requested id is never offered to the selector; requested ids without a
  // record count toward the bound. Errors: ErrBoundedSelectedRead (absent
  // store, 0 or more than 130 ids, 0 or more than 8 classes, no selector);
  // ErrSelectedClass (unregistered purpose, schema version 0 or above 2^63−1);
  // ErrVaultClosed; ErrPublicationOutcomeUnknown; ErrReadRecord (an all-zero
  // id, looked at under the lock); ErrReadExceedsBound; ErrCandidateSetBound
  // (more than 130 candidates offered); ErrGraphBound (requested and taken ids
  // above 130); the selector's error unchanged; ErrReentrantCall. The selector
  // runs under the shared lock and must not call this store.
  base::Result<CoherentSelectedSnapshot> GetManySelected(std::span<const RecordID> ids,
                                                         std::span<const RecordClass> classes,
                                                         const RecordSelector& selector) const;

  // The value registered under `name` for this open vault, made by `factory`
  // on first use (a blocked store still serves scopes). The factory runs under
  // the store's locks and must not call this store. Errors: ErrProcessScope
  // (absent store, empty name, name above 128 bytes, no factory, or the factory
  // gave no value, in which case nothing is registered); ErrVaultClosed;
  // ErrProcessScopeLimit (16 names registered and `name` is new);
  // ErrReentrantCall.
  base::Result<std::shared_ptr<ProcessScopeValue>> ProcessScope(
      std::string_view name, const ProcessScopeFactory& factory) const;

  // Waits for running reads and commits, wipes every record, the keys and the
  // header bytes, releases the root lock, then closes each scope value that is
  // a ProcessScopeCloser (once, after every lock is released). Returns the
  // lock release's error; the store counts as closed even then. A second Close,
  // or Close of an absent store, succeeds and does nothing. ErrReentrantCall
  // from a selector, factory or gate.
  base::Error Close();

  // ---- Commits (one at a time; reads keep running) ------------------------------

  // Makes all of `tx` or none of it the vault's state: the expectations are
  // checked against the state before the commit, then one record file per put
  // and a manifest are published and the head is replaced. On success the new
  // state is on disk and installed in memory. `tx` is neither kept nor
  // changed.
  //
  // Errors (the store stays usable unless said otherwise): ErrVaultClosed
  // (absent, closed or blocked); ErrEmptyTransaction (no put and no delete;
  // expectations are then not evaluated); ErrExpectationRejected,
  // ErrDuplicateExpectation, ErrExpectationConflict (unwrapped); ErrPutRejected
  // (also for the header check record's id, which only the vault writes),
  // ErrDuplicatePut, ErrPutTombstoned; ErrDeleteRejected, ErrDuplicateDelete,
  // ErrPutDeleteConflict, ErrDeleteMissing; ErrGenerationExhausted;
  // ErrRecordGenerationExhausted; record, manifest and head sealing errors and
  // the manifest validation's errors (257 live records, 513 tombstones, a
  // manifest too large to seal); "publish portable vault record: <cause>",
  // "publish portable vault manifest: <cause>"; "commit portable vault head:
  // <cause>" (nothing took effect); "commit portable vault head: portable vault
  // publication outcome unknown: <cause>" when the head was renamed into place
  // but its directory flush failed: matches ErrPublicationOutcomeUnknown and
  // blocks the store. Files a failed commit published stay until the next
  // clean-up (garbage collection, a closed gate, the next open).
  base::Error Commit(const Transaction& tx);

  // Commit with a deadline of `within` (more than 0, at most 5 s) from now on
  // the monotonic clock, fixed before waiting for the commit lock. Errors:
  // ErrBoundedCommit (bad duration or absent store, nothing else happens);
  // ErrCommitDeadline (passed before the head replacement: nothing took
  // effect); "portable vault publication outcome unknown: portable vault
  // commit deadline exceeded" (matches ErrPublicationOutcomeUnknown; passed
  // during the head replacement: the vault on disk holds the new state, the
  // store is blocked); those of Commit.
  base::Error CommitWithin(const Transaction& tx, base::Duration within);

  // Commit that asks `gate` once, just before the head replacement. A false
  // answer removes this commit's files (and any other unreferenced file) and
  // gives ErrGateClosed; ErrGateCleanup, blocking the store, if that clean-up
  // fails. Errors: ErrGuardedCommit (no gate, absent store); those of Commit.
  // The gate must not call this store.
  base::Error CommitGuarded(const Transaction& tx, const CommitGate& gate);

  // ---- Garbage collection ------------------------------------------------------

  // Drops the tombstones named eligible (1 to 64, distinct ids, deadlines not
  // zero and not after `collectionTime`) by committing a compacted manifest and
  // a new head, then removes every file that the current manifest does not
  // reference. Writes a new generation even when nothing is dropped.
  //
  // Errors: ErrCollectionRejected (absent store, zero time, 0 or more than 64
  // eligibilities); ErrEligibilityRejected; ErrDuplicateEligibility;
  // ErrVaultClosed; ErrPublicationOutcomeUnknown (blocked, unwrapped);
  // ErrGenerationExhausted; ErrEligibleStillLive; ErrTombstonePurposeMismatch;
  // manifest sealing errors; "publish compacted portable vault manifest:
  // <cause>"; head signing errors; "commit compacted portable vault head:
  // <cause>"; "commit compacted portable vault head: portable vault publication
  // outcome unknown: <cause>" (renamed, not flushed: blocks the store); an
  // error of the clean-up after the head replacement, with the compaction
  // committed and installed.
  base::Error CollectGarbage(std::span<const TombstoneEligibility> eligibilities,
                             base::WallTime collectionTime);

 private:
  explicit Store(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}
  friend base::Result<Store> createWithRootIO(std::string, std::shared_ptr<vaultRootIO>,
                                              std::string_view, base::WallTime,
                                              std::span<const std::string>, StoreOptions);
  friend base::Result<Store> openWithRootIO(std::string, std::shared_ptr<vaultRootIO>,
                                            std::string_view, std::span<const std::string>,
                                            StoreOptions);

  std::shared_ptr<StoreState> state_;
};

// Create and Open over a given vaultRootIO (Create and Open pass
// pathVaultRootIO of `root`); the store keeps `rootIO` for its commits and
// clean-ups. Same contracts as Create and Open.
base::Result<Store> createWithRootIO(std::string root, std::shared_ptr<vaultRootIO> rootIO,
                                     std::string_view passphrase, base::WallTime now,
                                     std::span<const std::string> trivialWords,
                                     StoreOptions options = {});
base::Result<Store> openWithRootIO(std::string root, std::shared_ptr<vaultRootIO> rootIO,
                                   std::string_view passphrase,
                                   std::span<const std::string> trivialWords,
                                   StoreOptions options = {});

// Deep copies (fresh byte strings throughout).
ManifestPlaintext cloneManifest(const ManifestPlaintext& m);
cspvault::Header cloneHeader(const cspvault::Header& h);
RecordAAD cloneAAD(const RecordAAD& aad);
LoadedRecord cloneLoadedRecord(const LoadedRecord& r);

}  // namespace cspvault
