#include "companion/cspstartrequest/vault_persistence.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "companion/cspstartrequest/vault_record_steps.h"

namespace cspstartrequest {

namespace {

using vaultsteps::ToID;
using vaultsteps::UnmarshalStored;

bool LegacyJournal(const cspvault::ManifestEntry& e) {
  return e.Purpose.text() == "operation_journal" && e.SchemaVersion >= 2 && e.SchemaVersion <= 4;
}

}  // namespace

// The loading of the vault persistence (vault_persistence.h).

// ---- Load --------------------------------------------------------------------------

base::Result<std::vector<Record>> VaultPersistence::LoadAll() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

base::Result<std::vector<Record>> VaultPersistence::loadLocked() {
  auto m = manifest();
  if (!m) return base::Fail(m.error());
  const std::vector<cspvault::ManifestEntry> none;
  const std::vector<cspvault::ManifestEntry>& entries = m->Entries ? *m->Entries : none;
  for (const cspvault::ManifestEntry& e : entries) {
    const bool start = e.Purpose.text() == kStartRecordPurpose;
    const bool quota = e.Purpose.text() == kQuotaRecordPurpose;
    if (LegacyJournal(e) || (start && e.SchemaVersion != kStartRecordSchema) ||
        (quota && e.SchemaVersion != kQuotaRecordSchema))
      return base::Fail(cspvault::ErrResetRequired);
  }

  // What is kept changes only once the whole load has passed: a load that
  // fails partway leaves every entry as it was validated.
  std::set<cspvault::RecordID> known;
  std::map<cspvault::RecordID, Cached> fresh;
  std::vector<Record> out;
  for (const cspvault::ManifestEntry& e : entries) {
    const bool start = e.Purpose.text() == kStartRecordPurpose;
    const bool quota = e.Purpose.text() == kQuotaRecordPurpose;
    if (!start && !quota) continue;
    const cspvault::RecordID id = ToID(e.RecordID);
    // A record is known when the manifest names the very generation and
    // committed digest it was validated at.
    if (auto it = cache_.find(id);
        it != cache_.end() && it->second.Generation == e.RecordGeneration &&
        std::ranges::equal(it->second.Digest, e.CommittedDigest.view())) {
      if (it->second.Start) out.push_back(*it->second.Start);
      known.insert(id);
      continue;
    }
    auto loaded = read(id);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded || (*loaded)->AAD.Purpose != e.Purpose ||
        (*loaded)->AAD.SchemaVersion != e.SchemaVersion)
      return base::Fail(ErrManifestMismatch);
    const cspvault::LoadedRecord& rec = **loaded;
    Cached entry{rec.AAD.RecordGeneration, rec.Digest, std::nullopt};
    if (quota) {
      quotaRecord q;
      if (UnmarshalStored(rec.Plaintext.view(), q) || validateQuota(q))
        return base::Fail(ErrQuotaDecode);
      if (quotaRecordID(q.AttachmentID) != id) return base::Fail(ErrQuotaIdentity);
    } else {
      Record r;
      if (UnmarshalStored(rec.Plaintext.view(), r) || !validateRecord(r) ||
          startRecordID(r.Request.Requester.AttachmentID, r.Request.IdempotencyKey) != id)
        return base::Fail(ErrRecordDecode);
      out.push_back(r);
      entry.Start = std::move(r);
    }
    fresh.emplace(id, std::move(entry));
  }
  std::erase_if(cache_, [&](const auto& kv) { return !known.contains(kv.first); });
  cache_.merge(fresh);
  return out;
}

}  // namespace cspstartrequest
