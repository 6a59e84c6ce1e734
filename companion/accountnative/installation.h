// The installation identity: one Ed25519 key per user of this computer, kept
// in one protected record, that signs the requests made without an account.
//
// The record is 72 bytes: the 8-byte magic "QSINST", 0x01, 0x00, then the
// 64-byte Ed25519 private key (32-byte seed followed by its 32-byte public
// key). It is created on first use and never replaced.
//
// A signer re-reads the stored record through its provider for every
// signature and refuses to sign once the record differs from its own copy, so
// a record replaced behind its back is never adopted:
//
//   auto signer = LoadOrCreateInstallation(ctx, provider, base::SystemRandom());
//   if (!signer) return signer.error();
//   auto signature = (*signer)->Sign(ctx, message);  // ErrInstallationChanged, ...
//   (*signer)->Close();                               // wipes its copy
//
// PublicKey, Sign and Close of one signer are serialised by its lock; Sign
// holds it while it reads the store. Both text forms print
// "InstallationSigner([redacted])".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/accountnative/contracts.h"

namespace accountnative {

inline constexpr std::size_t kInstallationRecordSize = 72;
inline constexpr std::array<std::uint8_t, 8> kInstallationMagic = {'Q', 'S', 'I',  'N',
                                                                   'S', 'T', 0x01, 0x00};
// The longest message the installation key signs.
inline constexpr std::size_t kMaxInstallationMessage = 4096;

// True only for exactly 72 bytes made of the magic and a 64-byte Ed25519
// private key that equals, compared in constant time, the key derived from its
// own seed. The derived copy is wiped after the comparison.
bool ValidInstallationRecord(base::ByteView record);

class InstallationSigner {
 public:
  virtual ~InstallationSigner() = default;
  // Wipes the signer's copy of the record; later calls do nothing more.
  virtual void Close() = 0;
  // The 32-byte public key; empty once closed.
  virtual base::Bytes PublicKey() const = 0;
  // The pure Ed25519 signature of `message` (1 to 4096 bytes), made only
  // while the stored record still equals the signer's copy.
  // Errors: ErrInstallationUnavailable (closed, ended context, bad length,
  // store failure), ErrInstallationChanged (the stored record differs).
  virtual base::Result<std::array<std::uint8_t, 64>> Sign(const base::Context& ctx,
                                                          base::ByteView message) = 0;
};

void PrintTo(const InstallationSigner& signer, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const InstallationSigner& signer);

// The signer of the stored record, creating the record when there is none:
// a 32-byte seed from `random`, stored with CreateIfAbsent, then loaded twice
// (when another process stored its record first, that record is used). Every
// other copy of seed, key and record is wiped, whatever the outcome. The
// signer keeps `provider` for its later loads.
// Errors: ErrInstallationUnavailable (no provider, an ended context, any
// provider failure, also a provider's own ErrInstallationCorrupt);
// ErrInstallationCorrupt (a record read back is not valid);
// ErrInstallationChanged (the record this call wrote is not the one read back,
// or two loads differ).
base::Result<std::shared_ptr<InstallationSigner>> LoadOrCreateInstallation(
    const base::Context& ctx, std::shared_ptr<InstallationProvider> provider, base::Random& random);

}  // namespace accountnative
