// Authenticated encryption with associated data: ChaCha20-Poly1305 (RFC 8439)
// and AES-256-GCM, with a 32-byte key, a 12-byte nonce and a 16-byte tag
// appended to the ciphertext (sealed = ciphertext ‖ tag).
//
//   auto aead = base::crypto::Aead::New(AeadAlgorithm::kChaCha20Poly1305, key);
//   Bytes sealed(plaintext.size() + kAeadTagSize);
//   Error err = aead->Seal(nonce, aad, plaintext, sealed);
//
// An Aead keeps the cipher prepared with its key, so sealing and opening many
// records costs no key setup per record. ChaCha20-Poly1305 records shorter
// than kAeadShortRecord bytes are sealed and opened straight from the key,
// which is quicker for them than any cipher context; the context for longer
// ones is made with the first of them. Past that, Seal/Open allocate nothing.
// The caller owns nonce uniqueness: never seal two messages with one key and
// nonce.
#pragma once

#include <cstddef>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

struct evp_cipher_ctx_st;

namespace base::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadShortRecord = 1024;

enum class AeadAlgorithm { kChaCha20Poly1305, kAes256Gcm };

// The sealed message is not authentic under this key, nonce and associated data
// (or is shorter than a tag).
inline const FixedError ErrAeadAuthentication{"message authentication failed"};
inline const FixedError ErrAeadKeySize{"AEAD key must be 32 bytes"};
inline const FixedError ErrAeadNonceSize{"AEAD nonce must be 12 bytes"};
inline const FixedError ErrAeadBufferSize{"AEAD output buffer has the wrong size"};
// The cipher library failed, or the Aead was moved from.
inline const FixedError ErrAeadFailed{"AEAD operation failed"};

// One key, prepared for both sealing and opening. Move-only; the key schedule is
// wiped when the object is destroyed. Not safe for concurrent use: give each
// thread (or each direction of a channel) its own Aead.
class Aead {
 public:
  // Errors: ErrAeadKeySize unless key.size() == kAeadKeySize; ErrAeadFailed.
  static Result<Aead> New(AeadAlgorithm algorithm, ByteView key);

  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  AeadAlgorithm algorithm() const { return algorithm_; }

  // Encrypts `plaintext` and authenticates it with `aad`, writing ciphertext ‖ tag
  // to `out`, which must be exactly plaintext.size() + kAeadTagSize bytes. `out`
  // may start at the same address as `plaintext` (in place) but must not
  // otherwise overlap it.
  // Errors: ErrAeadNonceSize, ErrAeadBufferSize (nothing written), ErrAeadFailed.
  Error Seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out);

  // Checks and decrypts `sealed` (ciphertext ‖ tag) into `out`, which must be
  // exactly sealed.size() - kAeadTagSize bytes. `out` may start at the same
  // address as `sealed`. On ErrAeadAuthentication `out` is wiped, so no
  // unauthenticated plaintext is left behind.
  // Errors: ErrAeadAuthentication (also when sealed is shorter than a tag),
  // ErrAeadNonceSize, ErrAeadBufferSize, ErrAeadFailed.
  Error Open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out);

 private:
  Aead(AeadAlgorithm algorithm, SecretBytes key, evp_cipher_ctx_st* ctx)
      : algorithm_(algorithm), key_(std::move(key)), ctx_(ctx) {}

  // False once moved from.
  bool Usable() const;
  // Whether a record of `length` plaintext bytes goes through the context.
  bool UsesContext(std::size_t length) const;
  // The context, made and keyed on first use; null if that fails.
  evp_cipher_ctx_st* Context();

  AeadAlgorithm algorithm_;
  SecretBytes key_;  // ChaCha20-Poly1305 only; empty once moved from
  // Keyed once; each record sets its direction and nonce. Both ciphers use
  // one key schedule for sealing and opening, so one context serves both.
  evp_cipher_ctx_st* ctx_;
};

// One-shot forms for single messages; they set the key up on every call, so
// prefer an Aead for a stream of records. Same errors as Aead::New and Seal/Open.
Result<Bytes> AeadSeal(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad,
                       ByteView plaintext);
Result<SecretBytes> AeadOpen(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad,
                             ByteView sealed);

}  // namespace base::crypto
