// The lifecycle registry: which attachments' streams may live in this boot.
#include <algorithm>

#include "base/ct.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"

namespace cspendpointcatalog {
namespace {

bool attachmentLess(const vaultLifecycleEntry& a, const vaultLifecycleEntry& b) {
  return a.AttachmentID < b.AttachmentID;  // std::array compares bytes as unsigned
}

}  // namespace

base::Error validateVaultLifecycle(const vaultLifecycleRegistry& r) {
  if (r.Domain != kLifecycleDomain || base::crypto::IsAllZero(r.BootGeneration) ||
      r.UpdatedAtUnixMS == 0 || r.Entries.size() > kMaxLifecycleEntries)
    return ErrLifecycle;
  for (std::size_t i = 0; i < r.Entries.size(); ++i) {
    if (base::crypto::IsAllZero(r.Entries[i].AttachmentID)) return ErrLifecycleEntries;
    if (i > 0 && !attachmentLess(r.Entries[i - 1], r.Entries[i])) return ErrLifecycleEntries;
  }
  return base::Error();
}

base::Result<loadedLifecycle> loadVaultLifecycle(const cspvault::Store& store) {
  auto read = store.GetChecked(lifecycleRecordID());
  if (!read) return base::Fail(read.error());
  loadedLifecycle out;
  if (!*read) return out;
  out.record = std::move(**read);
  out.found = true;
  if (out.record.AAD.Purpose != cspvault::Purpose(kPurposeCatalog) ||
      out.record.AAD.SchemaVersion != kSchemaLifecycle)
    return base::Fail(ErrLifecycleRecordType);
  if (cspwire::UnmarshalExact(out.record.Plaintext.view(), out.registry) ||
      validateVaultLifecycle(out.registry))
    return base::Fail(ErrLifecycleRecord);
  return out;
}

base::Error activateVaultLifecycle(const cspvault::Store& store, base::WallTime now,
                                   const AttachmentID& a, const BootGeneration& b) {
  cspvault::Store s = store;
  const std::uint64_t nowMS = positiveMS(now).value_or(0);
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto loaded = loadVaultLifecycle(s);
    if (!loaded) return loaded.error();
    vaultLifecycleRegistry next;
    cspvault::Expectation expectation;
    if (!loaded->found) {
      next = vaultLifecycleRegistry{std::string(kLifecycleDomain), b, {{a, false}}, nowMS};
      expectation = expectAbsent(lifecycleRecordID());
    } else {
      next = loaded->registry;
      if (next.BootGeneration != b) return ErrLifecycleBootMismatch;
      auto it = std::find_if(next.Entries.begin(), next.Entries.end(),
                             [&](const vaultLifecycleEntry& e) { return e.AttachmentID == a; });
      if (it != next.Entries.end()) return it->Retired ? ErrLifecycleRetired : base::Error();
      if (next.Entries.size() >= kMaxLifecycleEntries) return ErrLifecycleLimit;
      next.Entries.push_back({a, false});
      std::sort(next.Entries.begin(), next.Entries.end(), attachmentLess);
      next.UpdatedAtUnixMS = std::max(next.UpdatedAtUnixMS, nowMS);
      expectation = expectLoaded(lifecycleRecordID(), loaded->record);
    }
    if (base::Error err = validateVaultLifecycle(next)) return err;
    auto put = encodePut(lifecycleRecordID(), kSchemaLifecycle, next);
    if (!put) return put.error();
    cspvault::Transaction tx;
    tx.Puts.push_back(std::move(*put));
    tx.Expectations.push_back(expectation);
    tx.Timestamp = now;
    base::Error err = s.Commit(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    return err;
  }
  return ErrLifecycleActivationCAS;
}

base::Result<cspvault::Expectation> activeVaultLifecycleExpectation(const cspvault::Store& store,
                                                                    const AttachmentID& a,
                                                                    const BootGeneration& b) {
  auto loaded = loadVaultLifecycle(store);
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->found || loaded->registry.BootGeneration != b)
    return base::Fail(ErrLifecycleUnavailable);
  const auto& entries = loaded->registry.Entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const vaultLifecycleEntry& e) { return e.AttachmentID == a; });
  if (it == entries.end()) return base::Fail(ErrLifecycleAttachmentMissing);
  if (it->Retired) return base::Fail(ErrLifecycleRetired);
  return expectLoaded(lifecycleRecordID(), loaded->record);
}

base::Error RotateVaultLifecycle(const cspvault::Store& store, base::WallTime now,
                                 const BootGeneration& previous, const BootGeneration& next) {
  auto nowMS = positiveMS(now);
  if (!store.present() || base::crypto::IsAllZero(previous) || base::crypto::IsAllZero(next) ||
      previous == next || !nowMS)
    return ErrRotationRejected;
  cspvault::Store s = store;
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto loaded = loadVaultLifecycle(s);
    if (!loaded) return loaded.error();
    if (!loaded->found) return ErrLifecycleMissing;
    if (loaded->registry.BootGeneration != previous) return ErrLifecycleBootMismatch;
    for (const auto& e : loaded->registry.Entries)
      if (!e.Retired) return ErrLifecycleStillActive;
    vaultLifecycleRegistry fresh{std::string(kLifecycleDomain), next, {}, *nowMS};
    auto put = encodePut(lifecycleRecordID(), kSchemaLifecycle, fresh);
    if (!put) return put.error();
    cspvault::Transaction tx;
    tx.Puts.push_back(std::move(*put));
    tx.Expectations.push_back(expectLoaded(lifecycleRecordID(), loaded->record));
    tx.Timestamp = now;
    base::Error err = s.Commit(tx);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    return err;
  }
  return ErrRotationCAS;
}

}  // namespace cspendpointcatalog
