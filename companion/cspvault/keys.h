// The vault's keys and every cryptographic step on its records.
//
// Keys come from the passphrase through Argon2id (version 0x13, 3 passes,
// 65536 KiB, 4 lanes, 32 bytes, salted with the header's MasterSalt) and
// HKDF-SHA-256:
//
//   master    = Argon2id(NFC passphrase, MasterSalt)
//   recordPRK = HKDF-Extract(salt = PackageID, ikm = master)
//   head      = HKDF-Expand(recordPRK, "QS portable vault head key v1\0" ‖ PackageID, 32)
//   record key (purpose, id, schema) =
//               HKDF-Expand(recordPRK, "QS portable vault record key v1\0" ‖ purpose ‖ 0x00 ‖
//                           id ‖ schema as 8 bytes big-endian, 32)
//
// Records are sealed with AES-256-GCM under their own key, a fresh 12-byte nonce
// and the exact encoding of their RecordAAD as additional data. The head is
// MACed with HMAC-SHA-256 under `head`.
//
// A Keys value is made only by DeriveKeys and does not change afterwards, so any
// number of these operations may run at once. A default-constructed or closed
// Keys is "absent": every operation then fails with its input error. Every key,
// MAC and decrypted plaintext the operations hold is wiped on every exit.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/purpose.h"

namespace cspvault {

using Digest32 = base::crypto::Digest32;

// A sealed record and its committed digest (which names the record file).
struct SealedRecord {
  base::Bytes Encoded;
  Digest32 CommittedDigest{};
};

// An opened record. The caller owns the plaintext (wiped on destruction).
struct OpenedRecord {
  RecordAAD AAD;
  base::SecretBytes Plaintext;
  Digest32 CommittedDigest{};
};

// A signed head and its digest (the digest covers body and MAC).
struct SignedHead {
  base::Bytes Encoded;
  Digest32 HeadDigest{};
};

// A verified head.
struct VerifiedHead {
  HeadBody Body;
  Digest32 HeadDigest{};
};

class KeysTestPeer;

class Keys {
 public:
  // An absent Keys.
  Keys() = default;
  Keys(Keys&& other) noexcept;
  Keys& operator=(Keys&& other) noexcept;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys() { Close(); }

  // True between a successful DeriveKeys and Close.
  bool present() const { return present_; }
  base::ByteView packageID() const { return packageID_; }

  // Overwrites every field with zeros; the value is absent afterwards. Closing
  // an absent value does nothing.
  void Close();

  // The key of one record. Error: ErrRecordKeyInputs unless present, the
  // purpose is registered, the id is 32 bytes and the schema version is 1 to
  // 2^63−1; HKDF errors pass through.
  base::Result<base::SecretBytes> RecordKey(const Purpose& purpose, base::ByteView recordID,
                                            std::uint64_t schemaVersion) const;

  // Seals `plaintext` (1 to 65520 bytes) under `aad`, with 12 nonce bytes from
  // `random` (the system source when null). Errors: ErrRecordEncryptionInputs
  // (absent, the AAD fails Validate against packageID, plaintext size);
  // ErrRecordAADEncoding (encoding empty or above 2048 bytes); cipher and
  // encoder errors pass through.
  base::Result<SealedRecord> EncryptRecord(const RecordAAD& aad, base::ByteView plaintext,
                                           base::Random* random = nullptr) const;

  // Opens an encoded record. Errors: ErrRecordEncoding (absent, not a strict
  // Record, AAD 0 or above 2048 bytes, nonce not 12, ciphertext outside 17 to
  // 65536 bytes); ErrRecordAAD (the AAD does not decode strictly or fails
  // Validate); ErrRecordAuthentication (the cipher refuses it).
  base::Result<OpenedRecord> DecryptRecord(base::ByteView encoded) const;

  // Seals the header check record for the exact header file bytes. Errors:
  // ErrHeaderCheckInputs (absent, header refused by DecodeHeader, or another
  // package id); those of EncryptRecord.
  base::Result<SealedRecord> EncryptHeaderCheck(base::ByteView headerBytes,
                                                std::uint64_t createdAtMS,
                                                base::Random* random = nullptr) const;

  // Proves passphrase and header. Errors in order: ErrHeaderCheckInputs;
  // ErrPassphraseOrHeaderCheck (the record does not open, a wrong passphrase
  // included); ErrHeaderCheckMetadata; ErrHeaderCheckPlaintext;
  // ErrHeaderSubstitution (the header bytes are not those it was sealed for).
  base::Error VerifyHeaderCheck(base::ByteView headerBytes, base::ByteView checkRecord) const;

  // Seals a manifest. `previousManifestDigest` is 32 zero bytes at generation 1,
  // else the committed digest of the preceding manifest record. Errors:
  // ErrManifestInputs (absent, plaintext fails Validate, digest not 32 bytes);
  // those of EncryptRecord (a predecessor inconsistent with the generation
  // fails there as ErrRecordEncryptionInputs).
  base::Result<SealedRecord> EncryptManifest(const ManifestPlaintext& plaintext,
                                             base::ByteView previousManifestDigest,
                                             base::Random* random = nullptr) const;

  // Opens the manifest record of `generation` and checks it against what the
  // head and the preceding manifest expect. Errors in order:
  // ErrManifestExpectations (a digest not 32 bytes); DecryptRecord's error
  // unchanged; ErrManifestRecordMetadata; ErrManifestPlaintext.
  base::Result<ManifestPlaintext> DecryptManifest(base::ByteView encoded, std::uint64_t generation,
                                                  base::ByteView expectedCommittedDigest,
                                                  base::ByteView expectedPreviousDigest) const;

  // Signs a head body. Errors: ErrHeadInputs (absent, or the body fails
  // validateHeadBody); ErrHeadBodyEncoding (encoding empty or above 512 bytes).
  base::Result<SignedHead> SignHead(const HeadBody& body) const;

  // Verifies an encoded head. Errors: ErrHeadEncoding (absent, not a strict
  // Head, body 0 or above 512 bytes, MAC not 32); ErrHeadBody (the body does
  // not decode strictly or fails validateHeadBody); ErrHeadMAC.
  base::Result<VerifiedHead> VerifyHead(base::ByteView encoded) const;

 private:
  friend base::Result<Keys> DeriveKeys(base::ByteView passphrase, const Header& header);
  friend class KeysTestPeer;

  bool present_ = false;
  base::SecretBytes master_;
  base::SecretBytes recordPRK_;
  base::SecretBytes head_;
  std::array<std::uint8_t, 32> packageID_{};
};

// Prints "cspvault::Keys [redacted]" (or "cspvault::Keys absent"), never a key.
void PrintTo(const Keys& keys, std::ostream* os);
void PrintTo(const OpenedRecord& record, std::ostream* os);

// Derives the keys from normalised passphrase bytes (NormalizePassphrase) and the
// vault's header. Error: ErrKDFInputs unless the passphrase is non-empty and the
// header holds exactly the fixed values (Header::Validate); an Argon2id failure
// ("argon2id: <reason>"); HKDF errors pass through. Costs one Argon2id run with
// 64 MiB of memory.
base::Result<Keys> DeriveKeys(base::ByteView passphrase, const Header& header);

// SHA-256("QS portable vault committed record v1\0" ‖ the complete record file).
Digest32 CommittedRecordDigest(base::ByteView encodedRecord);

// SHA-256("QS portable vault header check record id v1\0" ‖ package id).
Digest32 HeaderCheckRecordID(base::ByteView packageID);

// SHA-256("QS portable vault manifest record id v1\0" ‖ package id).
Digest32 ManifestRecordID(base::ByteView packageID);

}  // namespace cspvault
