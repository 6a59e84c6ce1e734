// The values through which the vault store is used.
//
// These are plain data; the store's commit, reads and garbage collection check
// the invariants written beside each field and report their own errors.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <vector>

#include "base/bytes.h"
#include "base/wall_time.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/purpose.h"

namespace cspvault {

using RecordID = std::array<std::uint8_t, 32>;

// Writes the next generation of a record (or its first). The id is not all zero;
// the purpose is registered and not reserved; the schema version is 1 to 2^63−1;
// the plaintext has 1 to 65520 bytes. Within one transaction an id is put at most
// once and not also deleted; an id with a standing tombstone cannot be put.
struct Put {
  cspvault::RecordID RecordID{};
  cspvault::Purpose Purpose;
  std::uint64_t SchemaVersion = 0;
  base::SecretBytes Plaintext;
};

// A precondition of a commit. With Exists the live record must have exactly this
// generation (not 0) and committed digest (not all zero); without it the
// generation is 0, the digest all zero and no live record may have the id. The
// id is not all zero and occurs once per transaction.
struct Expectation {
  cspvault::RecordID RecordID{};
  bool Exists = false;
  std::uint64_t RecordGeneration = 0;
  std::array<std::uint8_t, 32> CommittedDigest{};
};

// One atomic commit: at least one put or delete; each deleted id is not all
// zero, occurs once, is not also put and names a live record. A zero Timestamp
// means the current time; it becomes CreatedAtMS of the written records and
// CommittedAtMS of manifest and head.
struct Transaction {
  std::vector<Put> Puts;
  std::vector<cspvault::RecordID> Deletes;
  std::vector<Expectation> Expectations;
  base::WallTime Timestamp;
};

// One live record as opened; a returned value is the caller's copy.
struct LoadedRecord {
  RecordAAD AAD;
  base::SecretBytes Plaintext;
  std::array<std::uint8_t, 32> Digest{};
};

// Selects all live records of one purpose and schema version.
struct RecordClass {
  cspvault::Purpose Purpose;
  std::uint64_t SchemaVersion = 0;
};

// The owner's statement that the tombstone of this id and purpose may be
// dropped once the deadline has passed; a zero deadline is refused.
struct TombstoneEligibility {
  cspvault::RecordID RecordID{};
  cspvault::Purpose Purpose;
  base::WallTime RetentionDeadline;
};

// Records and the manifest of one generation, read under one lock.
struct CoherentSelectedSnapshot {
  std::map<cspvault::RecordID, LoadedRecord> Records;
  ManifestPlaintext Manifest;
};

// Print the purpose and sizes only, never a plaintext.
void PrintTo(const Put& put, std::ostream* os);
void PrintTo(const LoadedRecord& record, std::ostream* os);

}  // namespace cspvault
