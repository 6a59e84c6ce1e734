// The Noise protocol framework, reduced to what a join needs: pattern NN over
// Curve25519, ChaChaPoly and SHA-256 (Noise_NN_25519_ChaChaPoly_SHA256), both
// roles, the handshake hash, the split cipher states and REKEY.
//
// Written here rather than taken from a library because no packaged one fits;
// it follows the Noise specification's CipherState, SymmetricState and
// HandshakeState objects step by step and is checked against the published
// NN vector and an independent implementation.
//
//   noise::HandshakeState hs(/*initiator=*/false, prologue, random);
//   auto payload = hs.ReadMessage(message1);
//   auto message2 = hs.WriteMessage({});   // last message: split is ready
//   auto [c1, c2] = *hs.TakeSplit();
//
// Nonces are the framework's 64-bit counters, written little-endian after four
// zero bytes into the ChaCha20-Poly1305 nonce. Nothing here is thread-safe:
// the join layer above serialises every use with its own locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/aead.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"

namespace cspjoin::noise {

inline constexpr std::string_view kProtocolName = "Noise_NN_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kDHLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::uint64_t kMaxNonce = ~std::uint64_t(0);
// The framework's bound on every message, handshake or transport.
inline constexpr std::size_t kMaxMessageLen = 65535;

inline const base::FixedError ErrNoiseNonceExhausted{"Noise nonce exhausted"};
inline const base::FixedError ErrNoiseDecrypt{"Noise decryption failed"};
inline const base::FixedError ErrNoiseState{"Noise handshake state misuse"};
inline const base::FixedError ErrNoiseMessage{"Noise handshake message malformed"};
inline const base::FixedError ErrNoiseMessageSize{"Noise message longer than 65535 bytes"};

// A cipher key and its nonce counter. The key is kept prepared in one Aead,
// so a stream of messages costs no key setup each.
class CipherState {
 public:
  CipherState() = default;  // no key: Encrypt/Decrypt pass data through
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;

  // InitializeKey: sets k = key (32 bytes) and n = 0.
  base::Error InitializeKey(base::ByteView key);
  bool HasKey() const { return aead_.has_value(); }
  std::uint64_t Nonce() const { return n_; }
  void SetNonce(std::uint64_t n) { n_ = n; }
  // The current key (empty without one). Callers that copy it wipe the copy.
  base::ByteView Key() const { return key_.view(); }

  // ENCRYPT(k, n++, ad, plaintext), or the plaintext itself without a key.
  // Errors: ErrNoiseMessageSize when the result would exceed 65535 bytes (n
  // unchanged); ErrNoiseNonceExhausted once n reached 2^64 - 1; the AEAD's
  // errors.
  base::Result<base::Bytes> EncryptWithAd(base::ByteView ad, base::ByteView plaintext);

  // DECRYPT(k, n++, ad, ciphertext), or the ciphertext itself without a key.
  // Errors: ErrNoiseMessageSize for a ciphertext over 65535 bytes; on an
  // authentication failure n is unchanged and the error is ErrNoiseDecrypt. The
  // plaintext is returned as secret bytes.
  base::Result<base::SecretBytes> DecryptWithAd(base::ByteView ad, base::ByteView ciphertext);

  // REKEY: k = the first 32 bytes of ENCRYPT(k, 2^64 - 1, empty, 32 zero bytes).
  // n is unchanged. Errors: ErrNoiseState without a key; the AEAD's errors.
  base::Error Rekey();

  // Drops and wipes the key.
  void Clear();

 private:
  base::SecretBytes key_;
  std::optional<base::crypto::Aead> aead_;
  std::uint64_t n_ = 0;
};

// ChaChaPoly's 12-byte nonce for counter n: 32 zero bits, then n little-endian.
std::array<std::uint8_t, 12> ChaChaPolyNonce(std::uint64_t n);

// The handshake state of pattern NN (-> e; <- e, ee) for one role.
class HandshakeState {
 public:
  // Initialize: h and ck from the protocol name, MixHash(prologue); no static
  // or pre-shared keys. Ephemeral keys are drawn from `random` when written
  // ("e"); `random` must outlive the handshake.
  HandshakeState(bool initiator, base::ByteView prologue, base::Random& random);
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  bool Initiator() const { return initiator_; }
  // How many handshake messages were written or read (0, 1 or 2).
  int MessagesProcessed() const { return index_; }
  bool Finished() const { return index_ == 2; }

  // WriteMessage of the next pattern, with `payload`; the message bytes.
  // Errors: ErrNoiseState when it is not this side's turn or the handshake is
  // over; ErrNoiseMessageSize when the message would exceed 65535 bytes (the
  // state is left as it was); the DH or cipher errors (the state is then
  // unusable).
  base::Result<base::Bytes> WriteMessage(base::ByteView payload);

  // ReadMessage of the next pattern; the payload. Errors: ErrNoiseState as
  // above; ErrNoiseMessage for a message too short and ErrNoiseMessageSize for
  // one over 65535 bytes; ErrNoiseDecrypt; the DH errors
  // (base::crypto::ErrX25519LowOrder for a low-order ephemeral key). Every
  // error but ErrNoiseState leaves the state unusable.
  base::Result<base::SecretBytes> ReadMessage(base::ByteView message);

  // The handshake hash h (after the last message: the channel binding).
  const std::array<std::uint8_t, kHashLen>& HandshakeHash() const { return h_; }

  // Split(): the pair (initiator-to-responder, responder-to-initiator), once,
  // after the last message; nullopt before or on a second call.
  std::optional<std::pair<CipherState, CipherState>> TakeSplit();

 private:
  void MixHash(base::ByteView data);
  base::Error MixKey(base::ByteView ikm);
  base::Result<base::Bytes> EncryptAndHash(base::ByteView plaintext);
  base::Result<base::SecretBytes> DecryptAndHash(base::ByteView ciphertext);
  base::Error Split();

  bool initiator_;
  base::Random* random_;
  int index_ = 0;
  bool failed_ = false;
  std::array<std::uint8_t, kHashLen> h_{};
  base::SecretBytes ck_;
  CipherState cipher_;
  base::SecretBytes e_;  // local ephemeral private key
  std::array<std::uint8_t, kDHLen> ePub_{};
  std::array<std::uint8_t, kDHLen> re_{};  // remote ephemeral public key
  std::optional<std::pair<CipherState, CipherState>> split_;
};

// Noise's HKDF(ck, ikm, 2) with HMAC-SHA256: the two 32-byte outputs. It is
// the HKDF of RFC 5869 with ck as salt and no info, so one derivation of 64
// bytes gives both. Errors: the HKDF's (only a failing library).
base::Result<std::pair<base::SecretBytes, base::SecretBytes>> Hkdf2(base::ByteView chainingKey,
                                                                    base::ByteView ikm);

}  // namespace cspjoin::noise
