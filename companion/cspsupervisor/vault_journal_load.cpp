// The journal's load at start: every record with its cross-checks.
#include <algorithm>
#include <map>
#include <set>

#include "companion/cspsupervisor/vault_journal_internal.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_records.h"

namespace cspsupervisor {

using namespace journal_internal;

namespace {

using Key = std::pair<AttachmentID, Hash32>;

struct CollectedIndex {
  vaultOperationIndex Index;
  bool Used = false;
};
struct CollectedQuota {
  std::uint64_t Count = 0;
};

AttachmentID AttachmentOf(const base::NullableBytes& b) {
  AttachmentID id{};
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

bool LegacySchema(std::uint64_t schema) { return schema >= 2 && schema <= 4; }

}  // namespace

base::Result<std::vector<OperationRecord>> VaultPersistence::LoadOperationRecords() {
  std::lock_guard lock(mu_);
  auto m = manifest();
  if (!m) return base::Fail(m.error());

  std::map<cspvault::RecordID, CollectedIndex> indexes;
  std::map<AttachmentID, CollectedQuota> quotas;
  std::map<OperationID, OperationRecord> kept;  // ordered by operation ID bytes
  std::map<Key, OperationID> bindings;

  for (const cspvault::ManifestEntry& e :
       m->Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
    const std::string& purpose = e.Purpose.text();
    const bool journal = purpose == kOperationJournalKind.Purpose;
    if (journal && e.SchemaVersion != kOperationJournalKind.SchemaVersion) {
      if (LegacySchema(e.SchemaVersion)) continue;
      return base::Fail(cspvault::ErrResetRequired);
    }
    const bool index = purpose == kOperationIndexKind.Purpose;
    const bool quota = purpose == kOperationQuotaKind.Purpose;
    if (!journal && !index && !quota) continue;

    const cspvault::RecordID id = ToRecordID(e.RecordID);
    auto loaded = read(id);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded || (*loaded)->AAD.Purpose != e.Purpose ||
        (*loaded)->AAD.SchemaVersion != e.SchemaVersion)
      return base::Fail(ErrManifestMismatch);
    const cspvault::LoadedRecord& rec = **loaded;

    if (index) {
      auto decoded = rec.AAD.SchemaVersion == kOperationIndexKind.SchemaVersion
                         ? decodeOperationIndex(rec.Plaintext.view())
                         : base::Result<vaultOperationIndex>(base::Fail(ErrIndexGraph));
      if (!decoded || decoded->AttachmentID.size() != 32 || decoded->IdempotencyKey.size() != 32 ||
          decoded->OperationID.size() != 16 ||
          operationIndexID(decoded->AttachmentID, decoded->IdempotencyKey) != id)
        return base::Fail(ErrIndexGraph);
      if (!indexes.emplace(id, CollectedIndex{std::move(*decoded)}).second)
        return base::Fail(ErrDuplicateIndex);
    } else if (quota) {
      auto decoded = rec.AAD.SchemaVersion == kOperationQuotaKind.SchemaVersion
                         ? decodeOperationQuota(rec.Plaintext.view())
                         : base::Result<vaultOperationOwnerQuota>(base::Fail(ErrQuotaGraph));
      if (!decoded || decoded->AttachmentID.size() != 32 || decoded->Count < 1 ||
          decoded->Count > static_cast<std::uint64_t>(kMaxOperationLimit) ||
          operationQuotaID(decoded->AttachmentID) != id)
        return base::Fail(ErrQuotaGraph);
      if (!quotas.emplace(AttachmentOf(decoded->AttachmentID), CollectedQuota{decoded->Count})
               .second)
        return base::Fail(ErrDuplicateQuota);
    } else {
      auto op = decodeVaultOperation(rec);
      if (!op) return base::Fail(ErrOperationDecode);
      if (operationJournalID(op->OperationID) != id) return base::Fail(ErrRecordIdentity);
      if (kept.contains(op->OperationID)) return base::Fail(ErrDuplicateOperation);
      if (!bindings.emplace(Key{op->AttachmentID, op->IdempotencyKey}, op->OperationID).second)
        return base::Fail(ErrDuplicateBinding);
      kept.emplace(op->OperationID, std::move(*op));
    }
  }

  std::map<AttachmentID, std::uint64_t> counts;
  for (const auto& [opID, op] : kept) {
    ++counts[op.AttachmentID];
    auto it = indexes.find(operationIndexID(op.AttachmentID, op.IdempotencyKey));
    if (it == indexes.end()) return base::Fail(ErrIndexMissing);
    const vaultOperationIndex& index = it->second.Index;
    if (!SameBytes(index.AttachmentID, op.AttachmentID) ||
        !SameBytes(index.IdempotencyKey, op.IdempotencyKey) ||
        !SameBytes(index.OperationID, op.OperationID))
      return base::Fail(ErrOperationIndexTarget);
    it->second.Used = true;
  }
  for (const auto& [id, index] : indexes)
    if (!index.Used) return base::Fail(ErrDanglingIndex);
  // Settled operations are given back while the quota of an attachment that
  // may still reserve stays, so a quota counts at least the attachment's
  // stored records and may outlive them (a vault written before quotas were
  // given back holds many such).
  for (const auto& [attachment, count] : counts) {
    auto it = quotas.find(attachment);
    if (it == quotas.end()) return base::Fail(ErrOwnerQuotaMissing);
    if (it->second.Count < count) return base::Fail(ErrQuotaCount);
  }

  std::vector<OperationRecord> out;
  out.reserve(kept.size());
  for (auto& [opID, op] : kept) out.push_back(std::move(op));
  return out;
}

}  // namespace cspsupervisor
