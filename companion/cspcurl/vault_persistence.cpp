#include <algorithm>
#include <optional>

#include "base/ct.h"
#include "companion/cspcurl/persistence.h"
#include "companion/cspvault/tombstone_collection.h"

namespace cspcurl {
namespace {

const cspvault::Purpose& purpose() {
  static const cspvault::Purpose p{kPurpose};
  return p;
}

bool ofClass(const cspvault::LoadedRecord& r) {
  return r.AAD.Purpose == purpose() && r.AAD.SchemaVersion == kSchemaVersion;
}

base::WallTime txTime(const Record& r) {
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(r.UpdatedAtMS));
}

cspvault::Expectation expectLoaded(const cspvault::RecordID& id, const cspvault::LoadedRecord& r) {
  return {id, true, r.AAD.RecordGeneration, r.Digest};
}

// A conflict of the vault's expectations is the caller's conflict.
base::Error commitAs(cspvault::Store& store, const cspvault::Transaction& tx) {
  base::Error err = store.Commit(tx);
  if (base::Is(err, cspvault::ErrExpectationConflict)) return errCASConflict;
  return err;
}

// The stored record under `id` when it is of this class, decodes exactly and is
// valid; nothing otherwise.
std::optional<Record> readValid(const cspvault::LoadedRecord& loaded) {
  Record r;
  if (!ofClass(loaded) || decodeRecord(loaded.Plaintext.view(), r) || validateRecord(r))
    return std::nullopt;
  return r;
}

}  // namespace

base::Result<base::SecretBytes> encodeRecord(const Record& r) {
  auto encoded = cspwire::Marshal(r);
  if (!encoded) return std::unexpected(encoded.error());
  base::SecretBytes out(*encoded);
  base::Wipe(*encoded);
  return out;
}

base::Error decodeRecord(base::ByteView data, Record& out) {
  return cspwire::UnmarshalExact(data, out);
}

base::Error VaultPersistence::Create(const Record& record) {
  std::lock_guard lock(mu_);
  if (validateRecord(record) || record.State != kIssued || record.Version != 1)
    return ErrVaultCreateRejected;
  const auto id = rawCurlRecordID(record.AttachmentID);
  if (store_.Get(id).second) return errCASConflict;
  auto encoded = encodeRecord(record);
  if (!encoded) return encoded.error();
  cspvault::Transaction tx;
  tx.Puts.push_back({id, purpose(), kSchemaVersion, std::move(*encoded)});
  tx.Expectations.push_back({id, false, 0, {}});
  tx.Timestamp = txTime(record);
  return commitAs(store_, tx);
}

base::Error VaultPersistence::CompareAndSwap(std::uint64_t expected, const Record& next) {
  std::lock_guard lock(mu_);
  if (expected < 1 || expected == UINT64_MAX || next.Version != expected + 1 ||
      validateRecord(next))
    return ErrVaultTransitionRejected;
  const auto id = rawCurlRecordID(next.AttachmentID);
  auto read = store_.GetChecked(id);
  if (!read) return read.error();
  if (!*read) return errCASConflict;
  const cspvault::LoadedRecord& loaded = **read;
  auto stored = readValid(loaded);
  if (!stored || stored->Version != expected || !sameImmutableRecord(*stored, next))
    return errCASConflict;
  auto encoded = encodeRecord(next);
  if (!encoded) return encoded.error();
  cspvault::Transaction tx;
  tx.Puts.push_back({id, purpose(), kSchemaVersion, std::move(*encoded)});
  tx.Expectations.push_back(expectLoaded(id, loaded));
  tx.Timestamp = txTime(next);
  return commitAs(store_, tx);
}

base::Result<LoadedCurlRecord> VaultPersistence::Load(const AttachmentID& attachment) {
  std::lock_guard lock(mu_);
  // Checked reads throughout: a closed or blocked vault is not an absent record.
  auto read = store_.GetChecked(rawCurlRecordID(attachment));
  if (!read) return std::unexpected(read.error());
  if (!*read) return LoadedCurlRecord{};
  if (!ofClass(**read)) return std::unexpected(ErrVaultRecordType);
  auto r = readValid(**read);
  if (!r || !base::crypto::ConstantTimeEqual(r->AttachmentID, attachment))
    return std::unexpected(ErrVaultRecordRejected);
  return LoadedCurlRecord{std::move(*r), true};
}

base::Result<std::vector<Record>> VaultPersistence::LoadAll() {
  std::lock_guard lock(mu_);
  const auto manifest = store_.Manifest();
  std::vector<Record> out;
  if (!manifest.Entries) return out;
  for (const auto& entry : *manifest.Entries) {
    if (entry.Purpose != purpose() || entry.SchemaVersion != kSchemaVersion) continue;
    cspvault::RecordID id{};
    std::copy_n(entry.RecordID.begin(), std::min<std::size_t>(entry.RecordID.size(), 32),
                id.begin());
    auto [loaded, found] = store_.Get(id);
    if (!found || !ofClass(loaded)) return std::unexpected(ErrVaultManifestMismatch);
    auto r = readValid(loaded);
    if (!r || rawCurlRecordID(r->AttachmentID) != id)
      return std::unexpected(ErrVaultRecordRejected);
    out.push_back(std::move(*r));
  }
  return out;
}

base::Error VaultPersistence::DeleteTerminal(std::span<const Record> records, base::WallTime now) {
  std::lock_guard lock(mu_);
  if (now.IsZero()) return ErrVaultDeleteRejected;
  for (const auto& r : records)
    if (validateRecord(r) || !isTerminal(r.State)) return ErrVaultDeleteRejected;
  for (std::size_t start = 0; start < records.size(); start += kMaxDeleteBatch) {
    const auto batch = records.subspan(start, std::min(kMaxDeleteBatch, records.size() - start));
    cspvault::Transaction tx;
    std::vector<cspvault::TombstoneEligibility> eligible;
    for (const auto& r : batch) {
      const auto id = rawCurlRecordID(r.AttachmentID);
      auto read = store_.GetChecked(id);
      if (!read) return read.error();
      if (!*read) return errCASConflict;
      auto stored = readValid(**read);
      if (!stored || *stored != r) return errCASConflict;
      tx.Deletes.push_back(id);
      tx.Expectations.push_back(expectLoaded(id, **read));
      eligible.push_back({id, purpose(), now});
    }
    tx.Timestamp = now;
    if (base::Error err = commitAs(store_, tx)) return err;
    if (base::Error err = store_.CollectGarbage(eligible, now)) return err;
  }
  return base::Error();
}

base::Error VaultPersistence::CollectTombstones(base::WallTime now) {
  std::lock_guard lock(mu_);
  if (now.IsZero()) return ErrVaultDeleteRejected;
  return cspvault::CollectOwnedTombstones(
      store_, store_.Manifest(), [](const cspvault::Purpose& p) { return p == purpose(); }, now,
      now);
}

}  // namespace cspcurl
