// The connection issuance store: owner of the one connection issuance record.
//
// The store records a newly produced issuance, hands the product connection
// that publishes it a short-lived in-memory lease, raises the record's wall
// and continuous high-water marks, lets a new process adopt a still-valid
// record of an earlier process, ends the record when it expires, when its
// relay has opened or when a restart leaves it without its owner, and settles
// it once when the package opens. It keeps no copy of the record: every
// operation reads it afresh from the vault and writes it back with one
// compare-and-swap commit that is never retried. Leases live in memory only.
//
//   auto store = newConnectionIssuanceStore(vault, lock, nullptr, clock, wall, bootID);
//   (*store)->reconcileStartup();                       // once, while opening
//   { std::lock_guard g(*lock);
//     if (has active) adoptActiveAfterRestartLocked(); else prepareProjectedIssuanceLocked(p); }
//   (*store)->requireActiveProjection(lease, p);        // before relying on it
//   (*store)->terminalizeOpenedRelay(lease, p);         // once its relay opened
//
// Ownership and clocks: the record's continuous fields are readings of its
// owning process's boot of the continuous clock, which starts again at every
// boot of the computer. They are compared with this process's readings only
// for a record this process owns; a record of another process is judged by
// the wall clock against its high-water mark and expiry, and adoption gives
// it a deadline on this process's clock.
//
// Concurrency: every read and write of the record and of the lease table
// happens under the package's authority lock. reconcileStartup,
// requireActiveProjection and terminalizeOpenedRelay take it; the operations
// whose names end in Locked, and load, commit and issueCapability, expect the
// caller to hold it. sample takes no lock; a check that confirms a
// connection's freshness at the sample reads it through freshSampler. replaceWallClock is called
// only while the package is being opened, before any other task reaches the store.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/connection_issuance_record.h"
#include "companion/cspconnectioninfo/connection_snapshot.h"
#include "companion/cspconnectioninfo/fresh_context.h"
#include "companion/cspvault/store.h"
#include "mediaworker/continuous/clock.h"
#include "mediaworker/continuous/owned_time.h"

namespace cspcompanionrecords {

inline constexpr std::size_t kMaxIssuanceEncodedBytes = 65520;
inline constexpr std::size_t kMaxIssuanceCapabilities = 64;
inline constexpr int kIssuanceCapabilityDraws = 8;

inline constexpr std::string_view kIssuanceReasonExpiredBeforeRefresh = "expired_before_refresh";
inline constexpr std::string_view kIssuanceReasonExpiredBeforePublish = "expired_before_publish";
inline constexpr std::string_view kIssuanceReasonExpiredBeforeRestartPublish =
    "expired_before_restart_publish";
inline constexpr std::string_view kIssuanceReasonExpiredAfterRestart = "expired_after_restart";
inline constexpr std::string_view kIssuanceReasonPairedProcessRestarted =
    "paired_process_restarted";
inline constexpr std::string_view kIssuanceReasonRelayOpened = "relay_opened";

inline const base::FixedError ErrIssuanceStore{"Companion connection issuance store rejected"};
inline const base::FixedError ErrIssuanceVault{"Companion connection issuance Vault rejected"};
inline const base::FixedError ErrIssuanceClockUnavailable{
    "Companion connection issuance clock unavailable"};
inline const base::FixedError ErrIssuanceClock{"Companion connection issuance clock rejected"};
inline const base::FixedError ErrIssuanceNamespace{
    "Companion connection issuance namespace rejected"};
inline const base::FixedError ErrIssuanceTombstone{
    "Companion connection issuance tombstone rejected"};
inline const base::FixedError ErrIssuanceRecordMetadata{
    "Companion connection issuance record metadata rejected"};
inline const base::FixedError ErrIssuanceCommit{"Companion connection issuance commit rejected"};
inline const base::FixedError ErrIssuanceEncoding{
    "Companion connection issuance encoding rejected"};
inline const base::FixedError ErrIssuanceCapabilityLimit{
    "Companion connection issuance capability limit reached"};
inline const base::FixedError ErrIssuanceCapabilityCollision{
    "Companion connection issuance capability collision"};
inline const base::FixedError ErrIssuanceStartupRevision{
    "Companion connection issuance startup revision exhausted"};
inline const base::FixedError ErrIssuanceStartupPrecommitFreshness{
    "Companion connection issuance startup precommit freshness rejected"};
inline const base::FixedError ErrIssuanceStateBlocksReplacement{
    "Companion connection issuance state blocks replacement"};
inline const base::FixedError ErrIssuanceRestartStateUnavailable{
    "Companion connection issuance restart state unavailable"};
inline const base::FixedError ErrIssuanceRestartStateBlocksAdoption{
    "Companion connection issuance restart state blocks adoption"};
inline const base::FixedError ErrIssuanceRestartReturnFreshness{
    "Companion connection issuance restart return freshness rejected"};
inline const base::FixedError ErrIssuanceRestartFreshness{
    "Companion connection issuance restart freshness rejected"};
inline const base::FixedError ErrIssuanceRestartRevision{
    "Companion connection issuance restart revision exhausted"};
inline const base::FixedError ErrIssuanceTerminalizedAfterRestart{
    "expired Companion issuance terminalized after restart"};
inline const base::FixedError ErrIssuanceOwnerEpoch{
    "Companion connection issuance owner epoch exhausted"};
inline const base::FixedError ErrIssuanceRestartDeadline{
    "Companion connection issuance restart deadline rejected"};
inline const base::FixedError ErrIssuanceRestartPrecommitFreshness{
    "Companion connection issuance restart precommit freshness rejected"};
inline const base::FixedError ErrIssuanceRestartExpiredBeforeCommit{
    "Companion connection issuance restart expired before commit"};
inline const base::FixedError ErrIssuanceRestartPublishFreshness{
    "Companion connection issuance restart publish freshness rejected"};
inline const base::FixedError ErrActiveIssuanceBlocksReplacement{
    "active Companion connection issuance blocks replacement"};
inline const base::FixedError ErrIssuanceRequiresRestartAdoption{
    "Companion connection issuance requires restart adoption"};
inline const base::FixedError ErrIssuancePrecommitFreshness{
    "Companion connection issuance precommit freshness rejected"};
inline const base::FixedError ErrIssuanceRevisionExhausted{
    "Companion connection issuance revision exhausted"};
inline const base::FixedError ErrIssuanceReturnFreshness{
    "Companion connection issuance return freshness rejected"};
inline const base::FixedError ErrIssuancePrecommitProjection{
    "Companion connection issuance precommit projection rejected"};
inline const base::FixedError ErrIssuanceReusedTerminalIdentity{
    "Companion connection issuance reused terminal identity"};
inline const base::FixedError ErrIssuanceDeadline{
    "Companion connection issuance deadline rejected"};
inline const base::FixedError ErrIssuancePublishFreshness{
    "Companion connection issuance publish freshness rejected"};
inline const base::FixedError ErrUnpublishedIssuanceTerminalization{
    "unpublished Companion connection issuance terminalization rejected"};
inline const base::FixedError ErrIssuanceAuthorityUnavailable{
    "Companion connection issuance authority unavailable"};
inline const base::FixedError ErrOpenedRelayAuthorityUnavailable{
    "Companion opened Relay issuance authority unavailable"};
inline const base::FixedError ErrOpenedRelayFreshness{
    "Companion opened Relay issuance freshness rejected"};

using IssuanceToken = std::array<std::uint8_t, 32>;

// The lease of one handed-out issuance: all zero means none. Valid in this
// process until the record is next committed.
struct activeIssuanceLease {
  IssuanceToken token{};
};

enum class issuanceCapabilityKind : std::uint8_t { activeIssuance = 1 };

struct issuanceCapabilityState {
  issuanceCapabilityKind kind = issuanceCapabilityKind::activeIssuance;
  std::uint64_t revision = 0;
  std::uint64_t ownerEpoch = 0;
  base::Bytes connectionInfoID;
};

// One paired reading of the package's wall clock and the continuous clock.
struct issuanceSample {
  base::WallTime wall;          // UTC, set, not before 1970
  std::int64_t continuous = 0;  // ns, not negative
};

struct loadedIssuance {
  bool exists = false;
  connectionIssuanceRecord record;
  cspvault::LoadedRecord vaultRecord;  // generation and digest for the expectation
};

// What a handed-out issuance gives: a copy of the envelope and its lease.
struct issuedEnvelope {
  base::Bytes envelopeBytes;
  activeIssuanceLease lease;
};

class connectionIssuanceStore {
 public:
  connectionIssuanceStore(const connectionIssuanceStore&) = delete;
  connectionIssuanceStore& operator=(const connectionIssuanceStore&) = delete;

  const base::Bytes& processBootID() const { return processBootID_; }
  // The continuous clock the store samples (route-set authorities of its
  // connections read the same one).
  const std::shared_ptr<continuous::Clock>& continuousClock() const { return continuous_; }

  // Replaces the wall clock (while the package opens: from the system clock
  // to the package's Registry time), whose readings are then judged afresh.
  // Not synchronised: see the header.
  void replaceWallClock(continuous::WallTimeSource wallClock) {
    wallClock_ = std::move(wallClock);
    wallHighWaterMS_.store(0);
  }

  // Reads the wall clock first, then the continuous clock. A wall reading
  // behind the latest one by at most kIssuanceWallSettleMS is taken as that
  // latest one: the package's Registry time is an upper bound, which a
  // refresh may tighten by a few milliseconds, and a document issued at the
  // earlier reading must not then look issued in the future. A longer step
  // back is the clock's own and is passed on. Errors:
  // ErrIssuanceClockUnavailable (no clock), ErrIssuanceClock (a clock error,
  // a zero or pre-1970 wall time, a negative reading).
  base::Result<issuanceSample> sample() const;

  // `sample` as the sampler of a freshness confirmation, which reads it under
  // the document's freshness lock: two checks of one connection are then
  // judged in the order of their readings. The store must outlive it.
  cspconnectioninfo::FreshContext::ReadingSampler freshSampler() const;

  // One coherent read of the record and of every record of its class.
  // Errors: the vault's unchanged; cspvault::ErrResetRequired for an entry of
  // the purpose in another schema version; ErrIssuanceNamespace for one under
  // another identifier; ErrIssuanceTombstone for a tombstone of the purpose;
  // ErrIssuanceRecordMetadata; ErrIssuanceRecord (not exact CBOR, or failing
  // validateIssuanceRecord).
  base::Result<loadedIssuance> load() const;

  // Writes `record` with one put and one expectation (the loaded generation
  // and digest when `existed`, else none), stamped `at`. Errors:
  // ErrIssuanceCommit (invalid record, zero `at`), ErrIssuanceEncoding (more
  // than 65520 bytes), the vault's unchanged (nothing else changes). Success
  // empties the lease table.
  base::Error commit(bool existed, base::WallTime at, const cspvault::LoadedRecord& loaded,
                     const connectionIssuanceRecord& record);

  // The lease of `record` (the same token again for the same kind, Revision,
  // OwnerEpoch and ConnectionInfoID). Errors: ErrIssuanceCapabilityLimit (64
  // leases), ErrIssuanceCapabilityCollision (8 draws without a usable token).
  base::Result<activeIssuanceLease> issueCapability(issuanceCapabilityKind kind,
                                                    const connectionIssuanceRecord& record);

  // Settles the record once when the package opens: a record of another
  // process that is "paired" ends "paired_process_restarted"; one that is
  // "active_unpaired", "stop_prepared" or "stop_outcome_unknown" and expired
  // ends "expired_after_restart"; anything else stays. A wall clock more than
  // 2 minutes behind a non-terminal foreign record's high-water fails with
  // ErrIssuanceWallRollback. Takes the lock.
  base::Error reconcileStartup();

  // True when a current "active_unpaired" record exists. An expired one of
  // this process ends "expired_before_refresh"; an expired one of another
  // process ends "expired_after_restart"; both then give false. Errors:
  // load's; ErrIssuanceStateBlocksReplacement (another non-terminal state);
  // ErrIssuanceFreshness; the terminalisation's.
  base::Result<bool> hasActiveIssuanceLocked();

  // Hands out the "active_unpaired" record again: this process's at once
  // when current, another process's after adopting it (Revision and
  // OwnerEpoch + 1, a new continuous deadline on this process's clock).
  base::Result<issuedEnvelope> adoptActiveAfterRestartLocked();

  // Records `projection` as a new issuance (or refreshes the matching record
  // of this process) and hands it out.
  base::Result<issuedEnvelope> prepareProjectedIssuanceLocked(
      const cspconnectioninfo::IssuanceSnapshot& projection);

  // Ends the stored record when it is still `expected` (Revision and
  // ConnectionInfoID), "active_unpaired" and this process's, at the larger of
  // `now` and its high-water. ErrUnpublishedIssuanceTerminalization or
  // commit's error.
  base::Error terminalizeUnpublishedLocked(base::WallTime now, std::string_view reason,
                                           const connectionIssuanceRecord& expected);

  // Nothing when `lease` and `projection` name the current record of this
  // process; else ErrIssuanceAuthorityUnavailable. An all-zero lease is
  // refused before the lock is taken. Takes the lock.
  base::Error requireActiveProjection(const activeIssuanceLease& lease,
                                      const cspconnectioninfo::IssuanceSnapshot& projection);

  // As requireActiveProjection (ErrOpenedRelayAuthorityUnavailable), then
  // ends the record "relay_opened" (ErrOpenedRelayFreshness when no longer
  // current; commit's error). Takes the lock.
  base::Error terminalizeOpenedRelay(const activeIssuanceLease& lease,
                                     const cspconnectioninfo::IssuanceSnapshot& projection);

 private:
  friend base::Result<std::unique_ptr<connectionIssuanceStore>> newConnectionIssuanceStore(
      cspvault::Store, std::shared_ptr<std::mutex>, base::Random*,
      std::shared_ptr<continuous::Clock>, continuous::WallTimeSource, base::ByteView);
  connectionIssuanceStore() = default;

  bool ownedByThisProcess(const connectionIssuanceRecord& record) const;
  base::Result<issuedEnvelope> handOut(const connectionIssuanceRecord& record);
  base::Error endForeignExpiredLocked(const loadedIssuance& loaded, const issuanceSample& s);
  base::Result<loadedIssuance> checkLeaseLocked(
      const activeIssuanceLease& lease, const cspconnectioninfo::IssuanceSnapshot& projection,
      const base::Error& unavailable, bool needRevisionRoom);

  std::shared_ptr<std::mutex> coordinator_;
  cspvault::Store vault_;
  base::Bytes packageID_;
  base::Bytes processBootID_;
  base::Random* random_ = nullptr;
  std::shared_ptr<continuous::Clock> continuous_;
  continuous::WallTimeSource wallClock_;
  mutable std::atomic<std::int64_t> wallHighWaterMS_{0};  // latest wall reading sample gave
  std::map<IssuanceToken, issuanceCapabilityState> capabilities_;
};

// A store over the open `vault` under the package's authority lock `lock`.
// `random` null: the system's source. Errors: ErrIssuanceStore (no vault,
// lock, clock, wall clock, or an all-zero or non-32-byte boot identifier),
// ErrIssuanceVault (a vault header other than the vault's own).
base::Result<std::unique_ptr<connectionIssuanceStore>> newConnectionIssuanceStore(
    cspvault::Store vault, std::shared_ptr<std::mutex> lock, base::Random* random,
    std::shared_ptr<continuous::Clock> continuousClock, continuous::WallTimeSource wallClock,
    base::ByteView processBootID);

}  // namespace cspcompanionrecords
