#include "companion/cspsupervisor/reconcile_records.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/reconcile_errors.h"
#include "companion/cspsupervisor/record_id.h"

namespace cspsupervisor {
namespace {

bool NonZero32(base::ByteView b) { return b.size() == 32 && !base::crypto::IsAllZero(b); }

bool CollectablePurpose(const cspvault::Purpose& p) { return p.Valid() && !p.Reserved(); }

ReconcileID ToID(base::ByteView b) {
  ReconcileID id{};
  std::copy_n(b.begin(), std::min(b.size(), id.size()), id.begin());
  return id;
}

base::Result<std::uint64_t> UnixMS(base::WallTime t) {
  if (t.IsZero()) return base::Fail(ErrCleanupRejected);
  auto ms = t.UnixMillis();
  if (!ms || *ms <= 0) return base::Fail(ErrCleanupRejected);
  return static_cast<std::uint64_t>(*ms);
}

}  // namespace

cspvault::RecordID preparedReconciliationCleanupID(base::ByteView requestDigest) {
  return RecordIDOf(kReconciliationCleanupKind, {requestDigest});
}
cspvault::RecordID preparedReconciliationAuditID(base::ByteView requestDigest) {
  return RecordIDOf(kReconciliationAuditKind, {requestDigest});
}

base::Result<MadeCleanup> makePreparedReconciliationCleanup(
    const std::set<ReconcileID>& attachments,
    const std::map<cspvault::RecordID, cspvault::LoadedRecord>& deletions, base::WallTime now,
    base::ByteView requestDigest) {
  auto created = UnixMS(now);
  if (!created) return base::Fail(created.error());
  if (!NonZero32(requestDigest) || attachments.size() > kMaxCleanupAttachments ||
      deletions.size() > kMaxCleanupTombstones)
    return base::Fail(ErrCleanupRejected);

  preparedReconciliationCleanupRecord record;
  record.Domain = std::string(kReconciliationCleanupKind.Domain);
  record.RequestSHA256 = base::NullableBytes(requestDigest);
  record.CreatedAtMS = *created;
  MadeCleanup out;
  // std::set and std::map already hold their keys ascending by bytes.
  for (const ReconcileID& a : attachments) {
    record.Attachments.push_back(base::NullableBytes(base::ByteView(a)));
    out.Value.Attachments.push_back(a);
  }
  for (const auto& [id, loaded] : deletions) {
    if (!CollectablePurpose(loaded.AAD.Purpose)) return base::Fail(ErrCleanupTombstone);
    record.Tombstones.push_back(
        {base::NullableBytes(base::ByteView(id)), loaded.AAD.Purpose.text()});
    out.Value.Tombstones.push_back({id, loaded.AAD.Purpose, kImmediateRetention});
  }
  auto encoded = cspwire::Marshal(record);
  if (!encoded) return base::Fail(encoded.error());
  out.Encoded = std::move(*encoded);
  out.Value.IntentID = preparedReconciliationCleanupID(requestDigest);
  out.Value.RequestSHA256 = ToID(requestDigest);
  return out;
}

base::Result<MadeAudit> makePreparedReconciliationAudit(
    base::ByteView headBefore, base::ByteView headAfter, std::uint64_t closedThrough,
    base::ByteView requestDigest, std::span<const cspreconcile::Outcome> outcomes,
    base::WallTime now) {
  auto committed = UnixMS(now);
  if (!committed) return base::Fail(committed.error());
  preparedReconciliationAuditRecord record;
  record.Domain = std::string(kReconciliationAuditKind.Domain);
  record.RequestSHA256 = base::NullableBytes(requestDigest);
  record.HeadBeforeSHA256 = base::NullableBytes(base::crypto::Sha256(headBefore));
  record.HeadAfterSHA256 = base::NullableBytes(base::crypto::Sha256(headAfter));
  record.ClosedThrough = closedThrough;
  record.CommittedAtMS = *committed;
  for (const cspreconcile::Outcome& o : outcomes)
    record.CandidateOutcomes.push_back({o.CandidateDigest, o.State});
  auto encoded = cspwire::Marshal(record);
  if (!encoded) return base::Fail(encoded.error());
  return MadeAudit{std::move(*encoded), preparedReconciliationAuditID(requestDigest)};
}

base::Result<PreparedReconciliationCleanup> decodePreparedReconciliationCleanup(
    base::ByteView plaintext, const ReconcileID& intentID) {
  preparedReconciliationCleanupRecord record;
  if (base::crypto::IsAllZero(intentID) || cspwire::UnmarshalExact(plaintext, record) ||
      record.Domain != kReconciliationCleanupKind.Domain || !NonZero32(record.RequestSHA256) ||
      record.CreatedAtMS == 0 || record.Attachments.size() > kMaxCleanupAttachments ||
      record.Tombstones.size() > kMaxCleanupTombstones)
    return base::Fail(ErrCleanupRejected);

  PreparedReconciliationCleanup out;
  out.IntentID = intentID;
  out.RequestSHA256 = ToID(record.RequestSHA256);
  for (std::size_t i = 0; i < record.Attachments.size(); ++i) {
    const base::NullableBytes& a = record.Attachments[i];
    if (!NonZero32(a) || (i > 0 && !(ToID(record.Attachments[i - 1]) < ToID(a))))
      return base::Fail(ErrCleanupAttachment);
    out.Attachments.push_back(ToID(a));
  }
  for (std::size_t i = 0; i < record.Tombstones.size(); ++i) {
    const preparedReconciliationCleanupTombstone& t = record.Tombstones[i];
    const cspvault::Purpose purpose(t.Purpose);
    if (!NonZero32(t.RecordID) || !CollectablePurpose(purpose) ||
        (i > 0 && !(ToID(record.Tombstones[i - 1].RecordID) < ToID(t.RecordID))))
      return base::Fail(ErrCleanupTombstone);
    out.Tombstones.push_back({ToID(t.RecordID), purpose, kImmediateRetention});
  }
  return out;
}

}  // namespace cspsupervisor
