// The user's wrapping key: the secret that stands in for the system's
// current-user data protection.
//
// Records of the protected record store are sealed with an AEAD under one
// 32-byte key per user. The key never lies in clear beside the records: it is
// kept either by the desktop Secret Service (libsecret, the normal case on a
// desktop session), or, where a setting names it explicitly, in an owner-only
// key file. There is no built-in key and no plaintext fallback: without a key
// store, nothing is sealed or unsealed.
//
// Outcomes of the key store that the caller must tell apart are fixed errors:
// the key store is locked (the user's keyring is locked and this program never
// prompts), the request was cancelled, or it ran out of time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"

namespace platform {

inline constexpr std::size_t kWrappingKeySize = 32;

// No key is stored yet.
inline const base::FixedError ErrWrappingKeyAbsent{"user wrapping key absent"};
// The key store cannot be reached, refused the request, or holds something
// that is not a key.
inline const base::FixedError ErrWrappingKeyUnavailable{"user wrapping key unavailable"};
// The key store is locked.
inline const base::FixedError ErrWrappingKeyLocked{"user wrapping key locked"};
// The request was cancelled (the context was cancelled, or the key store
// reported the request as dismissed).
inline const base::FixedError ErrWrappingKeyCancelled{"user wrapping key request cancelled"};
// The request ran out of time (the context's deadline, or the key store's own
// timeout).
inline const base::FixedError ErrWrappingKeyDeadline{"user wrapping key request deadline"};

class WrappingKeyStore {
 public:
  virtual ~WrappingKeyStore() = default;

  // The stored key (kWrappingKeySize bytes). Errors: ErrWrappingKeyAbsent, or
  // one of the other ErrWrappingKey* values (wrapped with detail).
  virtual base::Result<base::SecretBytes> Load(const base::Context& ctx) = 0;

  // The stored key, storing a new one drawn from `random` when there is none.
  // Two creators in different processes must be serialised by the caller (the
  // protected record store holds its key lock); a key file store also settles
  // the race itself, first writer wins. Errors: as Load, without
  // ErrWrappingKeyAbsent.
  virtual base::Result<base::SecretBytes> LoadOrCreate(const base::Context& ctx,
                                                       base::Random& random) = 0;

  // A short name of the backend for diagnostics ("secret-service", "key-file").
  virtual std::string Name() const = 0;
};

// The key kept as one item of the user's Secret Service (default collection,
// schema "com.telvora.ProtectedStore", attribute "key" = "wrapping-key-v1").
// Where several such items exist (creators serialised on different locks each
// stored one), every Load takes the earliest made (lowest item number), and
// LoadOrCreate searches again after storing its key and returns that one too,
// so all callers seal under one key. Never prompts: a locked collection or
// item gives ErrWrappingKeyLocked.
std::unique_ptr<WrappingKeyStore> NewSecretServiceKeyStore();

// Whether a Secret Service answers on the session bus with an unlocked default
// collection. No error means it does; otherwise the ErrWrappingKey* reason.
base::Error ProbeSecretService(const base::Context& ctx);

// The key kept in an owner-only file at the absolute path `path`, whose parent
// must be an existing owner-only directory. The file holds the 8 bytes
// "QSWKEY", 0x01, 0x00 and then the 32-byte key; it is created exclusively and
// published with a no-replace rename, so concurrent creators agree on one key.
std::unique_ptr<WrappingKeyStore> NewKeyFileKeyStore(std::string path);

}  // namespace platform
