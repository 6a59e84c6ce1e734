// Hashes, HMAC and HKDF over SHA-256 and SHA-512.
//
//   Digest32 d = base::crypto::Sha256(data);
//   Digest32 d = base::crypto::Sha256({prefix, body});      // hash of prefix ‖ body
//   Digest32 m = base::crypto::HmacSha256(key, {label, body});
//   auto okm = base::crypto::Hkdf(HashAlgorithm::kSha256, ikm, salt, info, 32);
//
// All of them accept empty inputs (empty message, empty key, empty salt or info).
// The digest and MAC functions cannot fail on valid input; if the underlying
// library does (memory exhaustion), the process aborts rather than hand out a
// wrong digest. Compare digests and MACs with ConstantTimeEqual (base/ct.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/bytes.h"
#include "base/error.h"

struct evp_md_ctx_st;

namespace base::crypto {

using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

enum class HashAlgorithm { kSha256, kSha512 };

// Digest size of `algorithm` in bytes: 32 or 64.
std::size_t DigestSize(HashAlgorithm algorithm);

// SHA-256 / SHA-512 of `data`, or of the concatenation of `parts` (no copy is made).
Digest32 Sha256(ByteView data);
Digest32 Sha256(std::initializer_list<ByteView> parts);
Digest64 Sha512(ByteView data);
Digest64 Sha512(std::initializer_list<ByteView> parts);

namespace detail {
// Shared incremental state of the hasher classes below.
class Hasher {
 public:
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  // Appends `data` to the message being hashed.
  void Update(ByteView data);

 protected:
  explicit Hasher(HashAlgorithm algorithm);
  // Writes the digest to `out` (exactly the digest size) and starts a new message.
  void FinalInto(MutableByteView out);

 private:
  HashAlgorithm algorithm_;
  evp_md_ctx_st* ctx_;
};
}  // namespace detail

// Incremental SHA-256. Final() returns the digest of everything passed to
// Update() since construction or the previous Final(), and resets the hasher so
// it can hash a new message. Move-only (a moved-from hasher must not be used:
// the process aborts); not safe for concurrent use.
class Sha256Hasher : public detail::Hasher {
 public:
  Sha256Hasher() : Hasher(HashAlgorithm::kSha256) {}
  Digest32 Final();
};

// Incremental SHA-512, with the same contract as Sha256Hasher.
class Sha512Hasher : public detail::Hasher {
 public:
  Sha512Hasher() : Hasher(HashAlgorithm::kSha512) {}
  Digest64 Final();
};

// HMAC (RFC 2104) with SHA-256 / SHA-512 of `data`, or of the concatenation of
// `parts`. Any key length is accepted, including empty.
Digest32 HmacSha256(ByteView key, ByteView data);
Digest32 HmacSha256(ByteView key, std::initializer_list<ByteView> parts);
Digest64 HmacSha512(ByteView key, ByteView data);
Digest64 HmacSha512(ByteView key, std::initializer_list<ByteView> parts);

// HKDF (RFC 5869).
//
// HkdfExtract returns the pseudorandom key PRK = HMAC(salt, ikm), DigestSize()
// bytes long; an empty salt stands for DigestSize() zero bytes, as the RFC says.
// HkdfExpand returns `length` bytes of output keying material from `prk` and
// `info`. Hkdf is Extract followed by Expand.
//
// HKDF is computed over HmacSha256 / HmacSha512, so a library failure aborts
// the process as above.
// Errors: ErrHkdfLength when `length` is 0 or more than 255 * DigestSize().
// (ErrHkdfFailed is never returned; it is kept for callers that name it.)
inline const FixedError ErrHkdfLength{"HKDF output length out of range"};
inline const FixedError ErrHkdfFailed{"HKDF derivation failed"};

SecretBytes HkdfExtract(HashAlgorithm algorithm, ByteView salt, ByteView ikm);
Result<SecretBytes> HkdfExpand(HashAlgorithm algorithm, ByteView prk, ByteView info,
                               std::size_t length);
Result<SecretBytes> Hkdf(HashAlgorithm algorithm, ByteView ikm, ByteView salt, ByteView info,
                         std::size_t length);

}  // namespace base::crypto
