// Deep copies, the class index and the small helpers every part of the store
// shares.
#include <algorithm>
#include <cstring>

#include "base/ct.h"
#include "companion/cspvault/store_internal.h"

namespace cspvault {
namespace {

base::NullableBytes Fresh(const base::NullableBytes& b) {
  if (b.IsNull()) return base::NullableBytes();
  return base::NullableBytes(base::Bytes(b.begin(), b.end()));
}

// The stores whose callbacks this thread is running, innermost last.
thread_local std::vector<const StoreState*> tCallbacks;

}  // namespace

ManifestPlaintext cloneManifest(const ManifestPlaintext& m) {
  ManifestPlaintext out;
  out.Domain = m.Domain;
  out.PackageID = Fresh(m.PackageID);
  out.TransactionGeneration = m.TransactionGeneration;
  out.PreviousHeadDigest = Fresh(m.PreviousHeadDigest);
  if (m.Entries) {
    out.Entries.emplace();
    out.Entries->reserve(m.Entries->size());
    for (const ManifestEntry& e : *m.Entries)
      out.Entries->push_back(ManifestEntry{Fresh(e.RecordID), e.Purpose, e.SchemaVersion,
                                           e.RecordGeneration, Fresh(e.CommittedDigest)});
  }
  if (m.Tombstones) {
    out.Tombstones.emplace();
    out.Tombstones->reserve(m.Tombstones->size());
    for (const Tombstone& t : *m.Tombstones)
      out.Tombstones->push_back(Tombstone{Fresh(t.RecordID), t.DeletionGeneration,
                                          Fresh(t.LastCommittedDigest), t.Purpose});
  }
  out.CommittedAtMS = m.CommittedAtMS;
  return out;
}

cspvault::Header cloneHeader(const cspvault::Header& h) {
  cspvault::Header out = h;
  out.PackageID = Fresh(h.PackageID);
  out.MasterSalt = Fresh(h.MasterSalt);
  return out;
}

RecordAAD cloneAAD(const RecordAAD& aad) {
  RecordAAD out = aad;
  out.PackageID = Fresh(aad.PackageID);
  out.RecordID = Fresh(aad.RecordID);
  out.PreviousDigest = Fresh(aad.PreviousDigest);
  return out;
}

LoadedRecord cloneLoadedRecord(const LoadedRecord& r) {
  return LoadedRecord{cloneAAD(r.AAD), r.Plaintext.Clone(), r.Digest};
}

std::map<ClassKey, std::vector<RecordID>> buildRecordClasses(
    const std::map<RecordID, SharedRecord>& records) {
  std::map<ClassKey, std::vector<RecordID>> out;
  for (const auto& [id, rec] : records)
    out[ClassKey(rec->AAD.Purpose.text(), rec->AAD.SchemaVersion)].push_back(id);
  return out;
}

base::Error publicationOutcomeUnknown(const base::Error& cause) {
  return base::Error::Hiding(
      std::string(ErrPublicationOutcomeUnknown.OwnText()) + ": " + cause.Message(),
      ErrPublicationOutcomeUnknown);
}

base::Error FixedWithCause(const base::Error& fixed, const base::Error& cause) {
  return base::Error::Hiding(fixed.OwnText(), base::Join({fixed, cause}));
}

std::uint64_t millisecondTimestamp(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 0) return 0;
  return static_cast<std::uint64_t>(*ms);
}

RecordID ToRecordID(base::ByteView v) {
  RecordID id{};
  if (v.size() == id.size()) std::memcpy(id.data(), v.data(), id.size());
  return id;
}

bool AllZero(const RecordID& id) { return base::crypto::IsAllZero(id); }

CallbackScope::CallbackScope(const StoreState* s) { tCallbacks.push_back(s); }
CallbackScope::~CallbackScope() { tCallbacks.pop_back(); }

bool InCallback(const StoreState* s) {
  return std::find(tCallbacks.begin(), tCallbacks.end(), s) != tCallbacks.end();
}

}  // namespace cspvault
