// The vault's on-disk structures and their validation rules.
//
// Every structure is a deterministic CBOR item written with cspwire::Marshal and
// read with cspwire::UnmarshalExact (strict decoding, re-encoding and byte
// comparison), except the manifest plaintext, which has its own exact decoder
// (unmarshalVaultManifestExact) because its tombstone list may hold 512 items.
// Every field is always present. Byte strings are base::NullableBytes so that a
// field of the wrong length, or null, reaches the validation rules below and is
// refused there rather than silently reshaped; fixed lengths are checked by
// Validate.
//
// The validators are pure: they return the first rule that fails and change
// nothing. A structure that fails is refused as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspvault/purpose.h"
#include "companion/cspwire/cbor.h"

namespace cspvault {

inline constexpr std::size_t kIDSize = 32;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kMasterSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::uint64_t kMaxUnsigned63 = 0x7fffffffffffffffULL;  // 2^63 − 1

inline constexpr std::size_t kMaxPlaintextSize = 65520;
inline constexpr std::size_t kMaxAADSize = 2048;
inline constexpr std::size_t kMinCiphertextSize = 17;
inline constexpr std::size_t kMaxCiphertextSize = 65536;
inline constexpr std::size_t kMaxHeadBodySize = 512;
inline constexpr std::size_t kHeadMACSize = 32;
inline constexpr std::size_t kMaxManifestEntries = 256;
inline constexpr std::size_t kMaxManifestTombstones = 512;

// Largest files that readers accept.
inline constexpr std::int64_t kMaxHeaderFileSize = 4096;
inline constexpr std::int64_t kMaxRecordFileSize = 69632;
inline constexpr std::int64_t kMaxHeadFileSize = 2048;

// Fixed values of the header and the domain texts of the structures.
inline constexpr std::string_view kHeaderDomain = "QS portable vault v1";
inline constexpr std::string_view kKDFName = "argon2id-v19-3-65536-4";
inline constexpr std::uint64_t kArgon2TimeCost = 3;
inline constexpr std::uint64_t kArgon2MemoryKiB = 65536;
inline constexpr std::uint64_t kArgon2Parallelism = 4;
inline constexpr std::string_view kRecordDomain = "QS portable vault record v1";
inline constexpr std::string_view kHeaderCheckDomain = "QS portable vault header check v1";
inline constexpr std::string_view kManifestDomain = "QS portable vault manifest v1";
inline constexpr std::string_view kHeadDomain = "QS portable vault head v1";

inline constexpr std::uint64_t kHeaderCheckSchemaVersion = 1;
inline constexpr std::uint64_t kManifestSchemaVersion = 2;

// Names in the vault root.
inline constexpr std::string_view kHeaderFileName = "vault-header.cbor";
inline constexpr std::string_view kLockFileName = "vault.lock";
inline constexpr std::string_view kRecordsDirectory = "records";
inline constexpr std::string_view kManifestsDirectory = "manifests";
inline constexpr std::string_view kHeadsDirectory = "heads";
inline constexpr std::string_view kHeadFileName = "vault-head.cbor";

// ---- Header ("vault-header.cbor", not encrypted) -----------------------------------

struct Header {
  std::string Domain;
  std::uint64_t Version = 0;
  base::NullableBytes PackageID;
  std::string KDF;
  std::uint64_t TimeCost = 0;
  std::uint64_t MemoryKiB = 0;
  std::uint64_t Parallelism = 0;
  base::NullableBytes MasterSalt;
  std::uint64_t HeaderGeneration = 0;
  std::uint64_t CreatedAtMS = 0;

  // Every fixed value as the format fixes it, a 32-byte package id, a 16-byte
  // salt and a creation time of at most 2^63−1. Error: ErrHeader.
  base::Error Validate() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&Header::Domain>(1), Field<&Header::Version>(2), Field<&Header::PackageID>(3),
        Field<&Header::KDF>(4), Field<&Header::TimeCost>(5), Field<&Header::MemoryKiB>(6),
        Field<&Header::Parallelism>(7), Field<&Header::MasterSalt>(8),
        Field<&Header::HeaderGeneration>(9), Field<&Header::CreatedAtMS>(10));
  }
};

// Strictly decodes and validates header file bytes. Every failure is ErrHeader.
base::Result<Header> DecodeHeader(base::ByteView bytes);

// ---- Records ------------------------------------------------------------------------

// The authenticated data of a record; its exact encoding is the cipher's
// additional data.
struct RecordAAD {
  std::string Domain;
  std::uint64_t Version = 0;
  base::NullableBytes PackageID;
  base::NullableBytes RecordID;
  cspvault::Purpose Purpose;
  std::uint64_t SchemaVersion = 0;
  std::uint64_t RecordGeneration = 0;
  base::NullableBytes PreviousDigest;
  std::uint64_t CreatedAtMS = 0;

  // Against the vault's 32-byte package id. Errors: ErrRecordAAD for any field
  // rule (reserved purposes are allowed here); ErrRecordPredecessor when
  // generation 1 has a non-zero previous digest or a later one an all-zero one.
  base::Error Validate(base::ByteView packageID) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&RecordAAD::Domain>(1), Field<&RecordAAD::Version>(2),
                               Field<&RecordAAD::PackageID>(3), Field<&RecordAAD::RecordID>(4),
                               Field<&RecordAAD::Purpose>(5), Field<&RecordAAD::SchemaVersion>(6),
                               Field<&RecordAAD::RecordGeneration>(7),
                               Field<&RecordAAD::PreviousDigest>(8),
                               Field<&RecordAAD::CreatedAtMS>(9));
  }
};

// Every file in "records" and "manifests".
struct Record {
  base::NullableBytes AAD;         // encoded RecordAAD, 1 to 2048 bytes
  base::NullableBytes Nonce;       // 12 bytes
  base::NullableBytes Ciphertext;  // 17 to 65536 bytes, tag included

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&Record::AAD>(1), Field<&Record::Nonce>(2),
                               Field<&Record::Ciphertext>(3));
  }
};

// Plaintext of the header check record.
struct HeaderCheckPlaintext {
  std::string Domain;
  base::NullableBytes HeaderSHA256;
  base::NullableBytes PackageID;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&HeaderCheckPlaintext::Domain>(1),
                               Field<&HeaderCheckPlaintext::HeaderSHA256>(2),
                               Field<&HeaderCheckPlaintext::PackageID>(3));
  }
};

// ---- Manifest -----------------------------------------------------------------------

// One live record; written as a CBOR array of five items.
struct ManifestEntry {
  base::NullableBytes RecordID;
  cspvault::Purpose Purpose;
  std::uint64_t SchemaVersion = 0;
  std::uint64_t RecordGeneration = 0;
  base::NullableBytes CommittedDigest;

  // 32-byte id and digest, a registered purpose that is not reserved, schema
  // version and generation in 1 to 2^63−1. Error: ErrManifestEntry.
  base::Error Validate() const;
};

// One deleted record not yet collected; a CBOR array of four items.
struct Tombstone {
  base::NullableBytes RecordID;
  std::uint64_t DeletionGeneration = 0;
  base::NullableBytes LastCommittedDigest;
  cspvault::Purpose Purpose;

  // 32-byte id and digest, deletion generation in 1 to 2^63−1, a registered
  // purpose that is not reserved. Error: ErrTombstone.
  base::Error Validate() const;
};

// Plaintext of a manifest record. Entries and Tombstones are absent (CBOR null)
// or present (an array, possibly empty); both forms are kept as read.
struct ManifestPlaintext {
  std::string Domain;
  base::NullableBytes PackageID;
  std::uint64_t TransactionGeneration = 0;
  base::NullableBytes PreviousHeadDigest;
  std::optional<std::vector<ManifestEntry>> Entries;
  std::optional<std::vector<Tombstone>> Tombstones;
  std::uint64_t CommittedAtMS = 0;

  // Against the vault's package id, in this order: ErrManifest (field rules, at
  // most 256 entries and 512 tombstones); ErrManifestPredecessor;
  // ErrManifestEntriesOrder (an entry breaking its rules or not strictly above
  // the previous id); ErrTombstonesOrder (likewise for tombstones);
  // ErrLiveRecordTombstone (an id that is both entry and tombstone).
  base::Error Validate(base::ByteView packageID) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&ManifestPlaintext::Domain>(1), Field<&ManifestPlaintext::PackageID>(2),
        Field<&ManifestPlaintext::TransactionGeneration>(3),
        Field<&ManifestPlaintext::PreviousHeadDigest>(4), Field<&ManifestPlaintext::Entries>(5),
        Field<&ManifestPlaintext::Tombstones>(6), Field<&ManifestPlaintext::CommittedAtMS>(7));
  }
};

// Sorts ascending by record id, bytes compared as unsigned.
void SortEntries(std::vector<ManifestEntry>& entries);
void SortTombstones(std::vector<Tombstone>& tombstones);

// The manifest's exact decoder: the strict decoder's rules with up to 512 items
// per array, then re-encoding and byte comparison. Errors:
// ErrManifestCborEmpty (empty input or no target); "deterministic Vault manifest
// CBOR rejected: <reason>"; "deterministic Vault manifest CBOR re-encode failed:
// <reason>"; ErrManifestCborNonCanonical. On error the target's content is
// unspecified. It decodes only; Validate checks the rules.
base::Error unmarshalVaultManifestExact(base::ByteView data, ManifestPlaintext* target);

// ---- Head ---------------------------------------------------------------------------

struct HeadBody {
  std::string Domain;
  base::NullableBytes PackageID;
  std::uint64_t TransactionGeneration = 0;
  base::NullableBytes ManifestDigest;
  base::NullableBytes PreviousHeadDigest;
  std::uint64_t CommittedAtMS = 0;

  // Same as validateHeadBody.
  base::Error Validate(base::ByteView packageID) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&HeadBody::Domain>(1), Field<&HeadBody::PackageID>(2),
        Field<&HeadBody::TransactionGeneration>(3), Field<&HeadBody::ManifestDigest>(4),
        Field<&HeadBody::PreviousHeadDigest>(5), Field<&HeadBody::CommittedAtMS>(6));
  }
};

// Against the vault's 32-byte package id: ErrHeadBody for any field rule;
// ErrHeadPredecessor when generation 1 has a non-zero previous head digest or a
// later one an all-zero one.
base::Error validateHeadBody(const HeadBody& body, base::ByteView packageID);

// The file "heads/vault-head.cbor".
struct Head {
  base::NullableBytes Body;  // encoded HeadBody, 1 to 512 bytes
  base::NullableBytes MAC;   // 32 bytes

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&Head::Body>(1), Field<&Head::MAC>(2));
  }
};

}  // namespace cspvault

// ManifestEntry and Tombstone are CBOR arrays, not maps.
namespace cspwire {
template <>
struct CborCodec<cspvault::ManifestEntry> {
  static void Encode(CborWriter& w, const cspvault::ManifestEntry& v);
  static bool Decode(CborReader& r, cspvault::ManifestEntry& v);
  static bool IsEmpty(const cspvault::ManifestEntry&) { return false; }
};
template <>
struct CborCodec<cspvault::Tombstone> {
  static void Encode(CborWriter& w, const cspvault::Tombstone& v);
  static bool Decode(CborReader& r, cspvault::Tombstone& v);
  static bool IsEmpty(const cspvault::Tombstone&) { return false; }
};
}  // namespace cspwire
