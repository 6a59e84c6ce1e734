#include "companion/cspvault/format.h"

#include <algorithm>

#include "base/ct.h"
#include "companion/cspvault/errors.h"

namespace cspvault {
namespace {

bool Sized(const base::NullableBytes& b, std::size_t n) { return !b.IsNull() && b.size() == n; }

bool InRange63(std::uint64_t v) { return v >= 1 && v <= kMaxUnsigned63; }

// Generation 1 has no predecessor (all zero); every later one names it.
bool PredecessorConsistent(std::uint64_t generation, base::ByteView previous) {
  bool zero = base::crypto::IsAllZero(previous);
  return generation == 1 ? zero : !zero;
}

bool SamePackage(const base::NullableBytes& field, base::ByteView packageID) {
  return Sized(field, kIDSize) && packageID.size() == kIDSize &&
         base::crypto::ConstantTimeEqual(field.view(), packageID);
}

bool IDLess(base::ByteView a, base::ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

base::Error Header::Validate() const {
  bool ok = Domain == kHeaderDomain && Version == 1 && Sized(PackageID, kIDSize) &&
            KDF == kKDFName && TimeCost == kArgon2TimeCost && MemoryKiB == kArgon2MemoryKiB &&
            Parallelism == kArgon2Parallelism && Sized(MasterSalt, kMasterSaltSize) &&
            HeaderGeneration == 1 && CreatedAtMS <= kMaxUnsigned63;
  return ok ? base::Error() : ErrHeader;
}

base::Result<Header> DecodeHeader(base::ByteView bytes) {
  Header h;
  if (cspwire::UnmarshalExact(bytes, h)) return base::Fail(ErrHeader);
  if (h.Validate()) return base::Fail(ErrHeader);
  return h;
}

base::Error RecordAAD::Validate(base::ByteView packageID) const {
  bool ok = Domain == kRecordDomain && Version == 1 && SamePackage(PackageID, packageID) &&
            Sized(RecordID, kIDSize) && Purpose.Valid() && InRange63(SchemaVersion) &&
            InRange63(RecordGeneration) && Sized(PreviousDigest, kDigestSize) &&
            CreatedAtMS <= kMaxUnsigned63;
  if (!ok) return ErrRecordAAD;
  if (!PredecessorConsistent(RecordGeneration, PreviousDigest.view())) return ErrRecordPredecessor;
  return base::Error();
}

base::Error ManifestEntry::Validate() const {
  bool ok = Sized(RecordID, kIDSize) && Purpose.Valid() && !Purpose.Reserved() &&
            InRange63(SchemaVersion) && InRange63(RecordGeneration) &&
            Sized(CommittedDigest, kDigestSize);
  return ok ? base::Error() : ErrManifestEntry;
}

base::Error Tombstone::Validate() const {
  bool ok = Sized(RecordID, kIDSize) && InRange63(DeletionGeneration) &&
            Sized(LastCommittedDigest, kDigestSize) && Purpose.Valid() && !Purpose.Reserved();
  return ok ? base::Error() : ErrTombstone;
}

base::Error ManifestPlaintext::Validate(base::ByteView packageID) const {
  std::size_t entries = Entries ? Entries->size() : 0;
  std::size_t tombstones = Tombstones ? Tombstones->size() : 0;
  bool ok = Domain == kManifestDomain && SamePackage(PackageID, packageID) &&
            InRange63(TransactionGeneration) && Sized(PreviousHeadDigest, kDigestSize) &&
            entries <= kMaxManifestEntries && tombstones <= kMaxManifestTombstones &&
            CommittedAtMS <= kMaxUnsigned63;
  if (!ok) return ErrManifest;
  if (!PredecessorConsistent(TransactionGeneration, PreviousHeadDigest.view()))
    return ErrManifestPredecessor;

  if (Entries) {
    for (std::size_t i = 0; i < Entries->size(); ++i) {
      const ManifestEntry& e = (*Entries)[i];
      if (e.Validate()) return ErrManifestEntriesOrder;
      if (i > 0 && !IDLess((*Entries)[i - 1].RecordID.view(), e.RecordID.view()))
        return ErrManifestEntriesOrder;
    }
  }
  if (Tombstones) {
    for (std::size_t i = 0; i < Tombstones->size(); ++i) {
      const Tombstone& t = (*Tombstones)[i];
      if (t.Validate()) return ErrTombstonesOrder;
      if (i > 0 && !IDLess((*Tombstones)[i - 1].RecordID.view(), t.RecordID.view()))
        return ErrTombstonesOrder;
      if (Entries) {
        // The entries are known to be sorted by now, so a binary search finds a shared id.
        auto it = std::lower_bound(Entries->begin(), Entries->end(), t.RecordID.view(),
                                   [](const ManifestEntry& e, base::ByteView id) {
                                     return IDLess(e.RecordID.view(), id);
                                   });
        if (it != Entries->end() && !IDLess(t.RecordID.view(), it->RecordID.view()))
          return ErrLiveRecordTombstone;
      }
    }
  }
  return base::Error();
}

void SortEntries(std::vector<ManifestEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
    return IDLess(a.RecordID.view(), b.RecordID.view());
  });
}

void SortTombstones(std::vector<Tombstone>& tombstones) {
  std::sort(tombstones.begin(), tombstones.end(), [](const Tombstone& a, const Tombstone& b) {
    return IDLess(a.RecordID.view(), b.RecordID.view());
  });
}

base::Error validateHeadBody(const HeadBody& body, base::ByteView packageID) {
  bool ok = body.Domain == kHeadDomain && SamePackage(body.PackageID, packageID) &&
            InRange63(body.TransactionGeneration) && Sized(body.ManifestDigest, kDigestSize) &&
            Sized(body.PreviousHeadDigest, kDigestSize) && body.CommittedAtMS <= kMaxUnsigned63;
  if (!ok) return ErrHeadBody;
  if (!PredecessorConsistent(body.TransactionGeneration, body.PreviousHeadDigest.view()))
    return ErrHeadPredecessor;
  return base::Error();
}

base::Error HeadBody::Validate(base::ByteView packageID) const {
  return validateHeadBody(*this, packageID);
}

}  // namespace cspvault

namespace cspwire {

using cspvault::ManifestEntry;
using cspvault::Tombstone;

void CborCodec<ManifestEntry>::Encode(CborWriter& w, const ManifestEntry& v) {
  w.Head(4, 5);
  CborCodec<base::NullableBytes>::Encode(w, v.RecordID);
  CborCodec<cspvault::Purpose>::Encode(w, v.Purpose);
  w.Uint(v.SchemaVersion);
  w.Uint(v.RecordGeneration);
  CborCodec<base::NullableBytes>::Encode(w, v.CommittedDigest);
}

bool CborCodec<ManifestEntry>::Decode(CborReader& r, ManifestEntry& v) {
  std::size_t n;
  if (!r.BeginArray(n)) return false;
  if (n != 5) return r.Fail("manifest entry must have five items");
  if (!CborCodec<base::NullableBytes>::Decode(r, v.RecordID) ||
      !CborCodec<cspvault::Purpose>::Decode(r, v.Purpose) || !r.ReadUint(v.SchemaVersion) ||
      !r.ReadUint(v.RecordGeneration) ||
      !CborCodec<base::NullableBytes>::Decode(r, v.CommittedDigest))
    return false;
  r.EndContainer();
  return true;
}

void CborCodec<Tombstone>::Encode(CborWriter& w, const Tombstone& v) {
  w.Head(4, 4);
  CborCodec<base::NullableBytes>::Encode(w, v.RecordID);
  w.Uint(v.DeletionGeneration);
  CborCodec<base::NullableBytes>::Encode(w, v.LastCommittedDigest);
  CborCodec<cspvault::Purpose>::Encode(w, v.Purpose);
}

bool CborCodec<Tombstone>::Decode(CborReader& r, Tombstone& v) {
  std::size_t n;
  if (!r.BeginArray(n)) return false;
  if (n != 4) return r.Fail("tombstone must have four items");
  if (!CborCodec<base::NullableBytes>::Decode(r, v.RecordID) || !r.ReadUint(v.DeletionGeneration) ||
      !CborCodec<base::NullableBytes>::Decode(r, v.LastCommittedDigest) ||
      !CborCodec<cspvault::Purpose>::Decode(r, v.Purpose))
    return false;
  r.EndContainer();
  return true;
}

}  // namespace cspwire
