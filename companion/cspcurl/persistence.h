// Where the broker keeps curl attachment records.
//
// Persistence is the broker's storage interface; VaultPersistence implements
// it over the open portable vault: one vault record per attachment (purpose
// "raw_curl_attachment", schema 1, identifier rawCurlRecordID), replaced by
// compare-and-swap on the record version together with the vault's own
// generation and digest expectation, so a version another writer stored in
// between is never overwritten.
//
// Terminal records the broker no longer keeps (see broker.h) are deleted by
// DeleteTerminal, and their tombstones collected at once: the vault holds at
// most 256 live records, and without this every issued descriptor would leave
// one record behind for good. A deletion killed before its collection leaves
// tombstones behind; CollectTombstones, which the broker runs when it is
// built, drops them.
//
// Concurrency: each VaultPersistence operation holds the persistence lock for
// its whole run; inside it the vault takes its own locks. Order: broker lock,
// persistence lock, vault lock. Two persistences over one vault stay
// consistent only through the vault's expectations.
#pragma once

#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcurl/record.h"
#include "companion/cspvault/store.h"

namespace cspcurl {

// The vault holds another version than the caller expected; recognise it with
// base::Is.
inline const base::FixedError errCASConflict{"raw Curl CAS conflict"};

inline const base::FixedError ErrVaultCreateRejected{"raw Curl vault create rejected"};
inline const base::FixedError ErrVaultTransitionRejected{"raw Curl vault transition rejected"};
inline const base::FixedError ErrVaultRecordType{"raw Curl vault record type rejected"};
inline const base::FixedError ErrVaultRecordRejected{"raw Curl vault record rejected"};
inline const base::FixedError ErrVaultManifestMismatch{"raw Curl vault manifest mismatch"};
inline const base::FixedError ErrVaultDeleteRejected{"raw Curl vault delete rejected"};

// Most deletions, and tombstones collected, per vault commit.
inline constexpr std::size_t kMaxDeleteBatch = cspvault::kMaxEligibilities;

struct LoadedCurlRecord {
  cspcurl::Record Record;
  bool Found = false;
};

class Persistence {
 public:
  virtual ~Persistence() = default;
  // Stores the first version of a new attachment.
  virtual base::Error Create(const Record& record) = 0;
  // Replaces the stored version `expected` by `next` (version expected + 1);
  // errCASConflict (or an error wrapping it) when the store holds anything else.
  virtual base::Error CompareAndSwap(std::uint64_t expected, const Record& next) = 0;
  virtual base::Result<LoadedCurlRecord> Load(const AttachmentID& id) = 0;
  virtual base::Result<std::vector<Record>> LoadAll() = 0;
  // Deletes terminal records exactly as given (same version and content) and
  // drops their tombstones. A record stored in another form is errCASConflict
  // and nothing of its batch is deleted.
  virtual base::Error DeleteTerminal(std::span<const Record> records, base::WallTime now) = 0;
  // Drops every tombstone of a curl record still in the store.
  virtual base::Error CollectTombstones(base::WallTime now) = 0;
};

class VaultPersistence final : public Persistence {
 public:
  // `store` stays the caller's; the persistence neither owns nor closes it.
  explicit VaultPersistence(cspvault::Store store) : store_(std::move(store)) {}

  // Errors: ErrVaultCreateRejected (fails validateRecord, not "ISSUED" or not
  // version 1); errCASConflict (the identifier is taken, also when the
  // vault's expectation conflicts); encoder and other commit errors unchanged.
  base::Error Create(const Record& record) override;

  // Errors: ErrVaultTransitionRejected (expected 0, next version not one
  // higher, next record invalid); errCASConflict (no record of this class,
  // stored record undecodable, invalid, of another version or with other
  // immutable fields, or the vault's expectation conflict); read errors of a
  // closed or blocked vault and other errors unchanged. A failure writes
  // nothing.
  base::Error CompareAndSwap(std::uint64_t expected, const Record& next) override;

  // Not found without error when nothing is stored. Errors: ErrVaultRecordType
  // (another purpose or schema), ErrVaultRecordRejected (undecodable, invalid,
  // another attachment's), the vault's read error when it is closed or
  // blocked. The record is the caller's own copy.
  base::Result<LoadedCurlRecord> Load(const AttachmentID& id) override;

  // Every record of the class, in manifest order; records of this purpose with
  // another schema version are skipped. Fails as a whole:
  // ErrVaultManifestMismatch, ErrVaultRecordRejected.
  base::Result<std::vector<Record>> LoadAll() override;

  // Deletes in commits of at most 64 records, each followed by the collection
  // of exactly those tombstones (retention deadline `now`). Errors:
  // ErrVaultDeleteRejected (zero time, or a record that is invalid or not
  // terminal, before anything is written); errCASConflict (a record not stored
  // exactly so); commit and collection errors unchanged (batches before it
  // stay deleted).
  base::Error DeleteTerminal(std::span<const Record> records, base::WallTime now) override;

  // Collects, in batches of at most 64, the tombstones of this class that a
  // deletion left (retention deadline `now`); commits nothing when there are
  // none. Errors: ErrVaultDeleteRejected (zero time); the collection's.
  base::Error CollectTombstones(base::WallTime now) override;

 private:
  std::mutex mu_;
  cspvault::Store store_;
};

// The record's deterministic CBOR encoding, and its exact decoding.
base::Result<base::SecretBytes> encodeRecord(const Record& r);
base::Error decodeRecord(base::ByteView data, Record& out);

}  // namespace cspcurl
