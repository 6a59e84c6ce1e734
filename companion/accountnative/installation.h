// The installation identity: an Ed25519 key kept in one protected record, for
// signed installation requests made without an account.
//
// The record is 72 bytes: the 8-byte magic "QSINST", 0x01, 0x00, then the
// 64-byte Ed25519 private key (32-byte seed followed by its 32-byte public key).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include "base/bytes.h"
#include "base/context.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/accountnative/contracts.h"

namespace accountnative {

inline constexpr std::size_t kInstallationRecordSize = 72;
inline constexpr std::array<std::uint8_t, 8> kInstallationMagic = {'Q', 'S', 'I', 'N',
                                                                   'S', 'T', 0x01, 0x00};

// True only for exactly 72 bytes made of the magic and a 64-byte Ed25519
// private key that equals, compared in constant time, the key derived from its
// own seed. The derived copy is wiped after the comparison.
bool ValidInstallationRecord(base::ByteView record);

// Signs with the installation key, checked once when it was loaded. Move-only;
// the key is wiped when the signer is destroyed and is printed as "[redacted]".
class InstallationSigner {
 public:
  explicit InstallationSigner(base::crypto::Ed25519SigningKey key) : key_(std::move(key)) {}

  const std::array<std::uint8_t, 32>& PublicKey() const { return key_.PublicKey(); }

  // The Ed25519 signature of `message`.
  base::Result<std::array<std::uint8_t, 64>> Sign(base::ByteView message) const;

 private:
  base::crypto::Ed25519SigningKey key_;
};

void PrintTo(const InstallationSigner& signer, std::ostream* os);

// Loads the installation record from `provider`, creating it when it is absent:
// a new seed of 32 bytes from `random`, its Ed25519 key, the record stored with
// CreateIfAbsent and then loaded again. The loaded record must be valid, must be
// the written one when this call stored it, and a further load must return the
// same bytes. Returns a signer holding the key; every other copy of key and
// record is wiped.
// Errors: the provider's errors (ErrInstallationAbsent, ErrInstallationCorrupt,
// ErrInstallationUnavailable); ErrInstallationCorrupt for an invalid record;
// ErrInstallationChanged when the record written and the record loaded, or two
// loads, differ.
base::Result<InstallationSigner> LoadOrCreateInstallation(const base::Context& ctx,
                                                          InstallationProvider& provider,
                                                          base::Random& random);

}  // namespace accountnative
