#include "companion/cspcompanionrecords/status2_recovery_store.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/ct.h"
#include "companion/cspvault/format.h"

namespace cspcompanionrecords {
namespace {

const cspvault::Purpose& purpose() {
  static const cspvault::Purpose p{kStatus2RecoveryPurpose};
  return p;
}

// Unix milliseconds of a time after the epoch; nothing for the zero time, the
// epoch and earlier.
std::optional<std::uint64_t> afterEpochMS(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 1) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

// A decoded record, wiped however its scope is left.
struct heldRecord {
  status2RecoveryRecord r;
  heldRecord() = default;
  heldRecord(const heldRecord&) = delete;
  heldRecord& operator=(const heldRecord&) = delete;
  ~heldRecord() { wipeStatus2Recovery(r); }
};

// The records of a retirement list, wiped however its scope is left.
struct heldList {
  std::vector<validatedStatus2Recovery> items;
  heldList() = default;
  heldList(const heldList&) = delete;
  heldList& operator=(const heldList&) = delete;
  ~heldList() {
    for (auto& item : items) wipeStatus2Recovery(item.record);
  }
};

// A stored record of this purpose and schema that decodes exactly and is
// valid, into `out`.
bool readValid(const cspvault::LoadedRecord& loaded, status2RecoveryRecord& out) {
  return loaded.AAD.Purpose == purpose() && loaded.AAD.SchemaVersion == kStatus2RecoverySchema &&
         !decodeStatus2Recovery(loaded.Plaintext.view(), out) && !out.validate();
}

cspvault::Expectation expectLoaded(const cspvault::RecordID& id,
                                   const cspvault::LoadedRecord& loaded) {
  return {id, true, loaded.AAD.RecordGeneration, loaded.Digest};
}

bool sameBinding(const status2RecoveryRecord& r, const attachsupervisor::AttachmentID& attachment,
                 const std::array<std::uint8_t, 32>& routeSet) {
  return base::crypto::ConstantTimeEqual(r.AttachmentID, attachment.view()) &&
         base::crypto::ConstantTimeEqual(r.RouteSetSHA256, base::ByteView(routeSet));
}

// An absent field for an empty view.
base::NullableBytes field(base::ByteView v) {
  return v.empty() ? base::NullableBytes() : base::NullableBytes(v);
}

std::size_t tombstoneCount(const cspvault::ManifestPlaintext& m) {
  return m.Tombstones ? m.Tombstones->size() : 0;
}

// Rewrites the records in place as "interrupted_terminal", those already
// there left as they are.
base::Error terminalize(cspvault::Store& vault, std::span<const validatedStatus2Recovery> records,
                        base::WallTime now, std::uint64_t nowMS) {
  cspvault::Transaction tx;
  for (const auto& item : records) {
    if (item.record.Stage == kStageInterruptedTerminal) continue;
    heldRecord terminal;
    terminal.r = item.record;
    terminal.r.InterruptedStage = terminal.r.Stage;
    terminal.r.Stage = std::string(kStageInterruptedTerminal);
    terminal.r.UpdatedAtMS = std::max(terminal.r.UpdatedAtMS, nowMS);
    if (terminal.r.validate()) return ErrStatus2Terminalization;
    auto body = encodeStatus2Recovery(terminal.r);
    if (!body) return ErrStatus2TerminalEncoding;
    tx.Puts.push_back({item.id, purpose(), kStatus2RecoverySchema, std::move(*body)});
    tx.Expectations.push_back(item.expectation);
  }
  if (tx.Puts.empty()) return base::Error();
  tx.Timestamp = now;
  if (base::Error err = vault.Commit(tx)) return base::Wrap(err, kStatus2TerminalizationCommitText);
  return base::Error();
}

}  // namespace

base::Error putStatus2Recovery(cspvault::Store& vault, std::string_view expectedStage,
                               base::WallTime now, const status2RecoveryWrite& next) {
  const std::optional<std::uint64_t> nowMS = afterEpochMS(now);
  if (!vault.present() || next.AttachmentID.IsZero() ||
      base::crypto::IsAllZero(next.RouteSetSHA256) || !nowMS)
    return ErrStatus2PersistenceUnavailable;
  const cspvault::RecordID id = status2RecoveryRecordID(next.AttachmentID);
  const auto [loaded, found] = vault.Get(id);
  cspvault::Expectation expectation{id, found, 0, {}};
  heldRecord stored;
  if (found) {
    if (!readValid(loaded, stored.r) || stored.r.Stage != expectedStage)
      return ErrStatus2PersistenceRejected;
    if (!sameBinding(stored.r, next.AttachmentID, next.RouteSetSHA256))
      return ErrStatus2PersistenceBinding;
    expectation = expectLoaded(id, loaded);
  } else if (!expectedStage.empty()) {
    return ErrStatus2PersistenceMissing;
  }

  heldRecord record;
  record.r.Domain = std::string(kStatus2RecoveryDomain);
  record.r.Version = kStatus2RecoveryVersion;
  record.r.AttachmentID = base::NullableBytes(next.AttachmentID.view());
  record.r.RouteSetSHA256 = base::NullableBytes(base::ByteView(next.RouteSetSHA256));
  record.r.Stage = std::string(next.Stage);
  record.r.Core = field(next.Core);
  record.r.WaitingObservation = field(next.WaitingObservation);
  record.r.RetryRelease = field(next.RetryRelease);
  record.r.Reconciliation = field(next.Reconciliation);
  record.r.CreatedAtMS =
      found ? stored.r.CreatedAtMS : (next.CreatedAtMS != 0 ? next.CreatedAtMS : *nowMS);
  record.r.UpdatedAtMS = *nowMS;
  if (record.r.validate() || (found && record.r.UpdatedAtMS < stored.r.UpdatedAtMS))
    return ErrStatus2PersistenceTransition;
  auto body = encodeStatus2Recovery(record.r);
  if (!body) return ErrStatus2PersistenceEncoding;

  cspvault::Transaction tx;
  tx.Puts.push_back({id, purpose(), kStatus2RecoverySchema, std::move(*body)});
  tx.Expectations.push_back(expectation);
  tx.Timestamp = now;
  return vault.Commit(tx);
}

base::Error deleteStatus2Recovery(cspvault::Store& vault, base::WallTime now,
                                  const attachsupervisor::AttachmentID& attachment) {
  if (!vault.present() || attachment.IsZero() || now.IsZero())
    return ErrStatus2RetirementUnavailable;
  const cspvault::RecordID id = status2RecoveryRecordID(attachment);
  const auto [loaded, found] = vault.Get(id);
  heldRecord stored;
  if (!found || !readValid(loaded, stored.r) || stored.r.Stage != kStageReconciliationPublished)
    return ErrStatus2RetirementRejected;
  cspvault::Transaction tx;
  tx.Deletes.push_back(id);
  tx.Expectations.push_back(expectLoaded(id, loaded));
  tx.Timestamp = now;
  return vault.Commit(tx);
}

base::Error retireInterruptedStatus2Recovery(cspvault::Store& vault, base::WallTime now,
                                             const attachsupervisor::AttachmentID& attachment,
                                             const std::array<std::uint8_t, 32>& routeSetSHA256) {
  if (!vault.present() || attachment.IsZero() || base::crypto::IsAllZero(routeSetSHA256) ||
      now.IsZero())
    return ErrStatus2InterruptedRetirementUnavailable;
  const cspvault::RecordID id = status2RecoveryRecordID(attachment);
  const auto [loaded, found] = vault.Get(id);
  heldList list;
  list.items.push_back({id, expectLoaded(id, loaded), {}});
  if (!found || !readValid(loaded, list.items.front().record))
    return ErrStatus2InterruptedRetirementRejected;
  if (!sameBinding(list.items.front().record, attachment, routeSetSHA256))
    return ErrStatus2InterruptedRetirementBinding;
  return retireValidatedStatus2Recoveries(vault, list.items, now);
}

base::Error retireValidatedStatus2Recoveries(cspvault::Store& vault,
                                             std::span<const validatedStatus2Recovery> records,
                                             base::WallTime now) {
  const std::optional<std::uint64_t> nowMS = afterEpochMS(now);
  if (!vault.present() || !nowMS) return ErrStatus2RetirementUnavailable;
  if (base::Error err = collectStatus2RecoveryTombstones(vault, now)) return err;
  if (records.empty()) return base::Error();

  if (records.size() + tombstoneCount(vault.Manifest()) > cspvault::kMaxManifestTombstones)
    return terminalize(vault, records, now, *nowMS);

  cspvault::Transaction tx;
  for (const auto& item : records) {
    tx.Deletes.push_back(item.id);
    tx.Expectations.push_back(item.expectation);
  }
  tx.Timestamp = now;
  if (base::Error err = vault.Commit(tx)) return base::Wrap(err, kStatus2DeletionCommitText);
  return collectStatus2RecoveryTombstones(vault, now);
}

base::Error collectStatus2RecoveryTombstones(cspvault::Store& vault, base::WallTime now) {
  if (!vault.present() || now.IsZero()) return ErrStatus2GarbageCollectionUnavailable;
  const base::WallTime due = base::WallTime::FromUnixMillis(0);
  for (;;) {
    const cspvault::ManifestPlaintext manifest = vault.Manifest();
    std::vector<cspvault::TombstoneEligibility> round;
    if (manifest.Tombstones) {
      for (const auto& t : *manifest.Tombstones) {
        if (t.Purpose != purpose()) continue;
        if (t.RecordID.size() != 32) return ErrStatus2Tombstone;
        cspvault::RecordID id{};
        std::copy(t.RecordID.begin(), t.RecordID.end(), id.begin());
        round.push_back({id, purpose(), due});
        if (round.size() == kStatus2CollectionRound) break;
      }
    }
    if (round.empty()) return base::Error();
    if (base::Error err = vault.CollectGarbage(round, now))
      return base::Wrap(err, kStatus2CollectionText);
  }
}

base::Error reconcileInterruptedStatus2Recoveries(cspvault::Store& vault, base::WallTime now) {
  if (!vault.present() || !afterEpochMS(now)) return ErrStatus2StartupUnavailable;
  const cspvault::Header header = vault.Header();
  const cspvault::ManifestPlaintext manifest = vault.Manifest();
  if (header.Validate() || manifest.Validate(header.PackageID)) return ErrStatus2StartupManifest;

  heldList list;
  const std::vector<cspvault::ManifestEntry> none;
  for (const auto& entry : manifest.Entries ? *manifest.Entries : none) {
    if (entry.Purpose != purpose()) continue;
    if (entry.SchemaVersion != kStatus2RecoverySchema || entry.RecordID.size() != 32 ||
        entry.CommittedDigest.size() != 32)
      return ErrStatus2StartupEntry;
    cspvault::RecordID id{};
    std::copy(entry.RecordID.begin(), entry.RecordID.end(), id.begin());
    const auto [loaded, found] = vault.Get(id);
    if (!found || loaded.AAD.Purpose != purpose() ||
        loaded.AAD.SchemaVersion != kStatus2RecoverySchema ||
        loaded.AAD.RecordGeneration != entry.RecordGeneration ||
        loaded.AAD.RecordID != entry.RecordID ||
        !base::crypto::ConstantTimeEqual(loaded.Digest, entry.CommittedDigest))
      return ErrStatus2StartupSnapshot;
    list.items.push_back({id, expectLoaded(id, loaded), {}});
    status2RecoveryRecord& record = list.items.back().record;
    if (decodeStatus2Recovery(loaded.Plaintext.view(), record) || record.validate())
      return ErrStatus2StartupRecord;
    const auto attachment = attachsupervisor::AttachmentID::FromBytes(record.AttachmentID);
    if (!attachment || !base::crypto::ConstantTimeEqual(status2RecoveryRecordID(*attachment), id))
      return ErrStatus2StartupBinding;
  }
  return retireValidatedStatus2Recoveries(vault, list.items, now);
}

}  // namespace cspcompanionrecords
