#include "base/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

namespace base::crypto {
namespace {

// Fetched once: OpenSSL 3 otherwise looks the cipher up on every New().
const EVP_CIPHER* Cipher(AeadAlgorithm algorithm) {
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return algorithm == AeadAlgorithm::kChaCha20Poly1305 ? chacha : gcm;
}

// EVP takes int lengths; feed longer inputs in pieces. `out` null means `in` is
// associated data.
bool UpdateAll(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < in.size();) {
    int n = static_cast<int>(std::min(kPiece, in.size() - done));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out != nullptr ? out + done : nullptr, &written, in.data() + done,
                         n) != 1) {
      return false;
    }
    if (out != nullptr && written != n) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<Aead> Aead::New(AeadAlgorithm algorithm, ByteView key) {
  if (key.size() != kAeadKeySize) return Fail(ErrAeadKeySize);
  const EVP_CIPHER* cipher = Cipher(algorithm);
  if (cipher == nullptr) return Fail(ErrAeadFailed);
  // The Aead owns the context from here, so every failure path frees it.
  Aead aead(algorithm, EVP_CIPHER_CTX_new());
  if (aead.ctx_ == nullptr ||
      EVP_CipherInit_ex2(aead.ctx_, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    return Fail(ErrAeadFailed);
  }
  return aead;
}

Aead::Aead(Aead&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// EVP_CIPHER_CTX_free clears the provider's key schedule before releasing it.
Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

Error Aead::Seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
  if (ctx_ == nullptr) return ErrAeadFailed;
  if (nonce.size() != kAeadNonceSize) return ErrAeadNonceSize;
  if (out.size() != plaintext.size() + kAeadTagSize) return ErrAeadBufferSize;
  const std::size_t n = plaintext.size();
  int finalLen = 0;
  // Only the direction and nonce are set per record: the key stays from New().
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      !UpdateAll(ctx_, nullptr, aad) || !UpdateAll(ctx_, out.data(), plaintext) ||
      EVP_CipherFinal_ex(ctx_, out.data() + n, &finalLen) != 1 || finalLen != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + n) != 1) {
    Wipe(out);
    return ErrAeadFailed;
  }
  return Error();
}

Error Aead::Open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out) {
  if (ctx_ == nullptr) return ErrAeadFailed;
  if (nonce.size() != kAeadNonceSize) return ErrAeadNonceSize;
  if (sealed.size() < kAeadTagSize) {
    Wipe(out);
    return ErrAeadAuthentication;
  }
  const std::size_t n = sealed.size() - kAeadTagSize;
  if (out.size() != n) return ErrAeadBufferSize;
  // Copied first: with in-place opening the tag must survive the decryption.
  std::array<std::uint8_t, kAeadTagSize> tag;
  std::copy_n(sealed.data() + n, kAeadTagSize, tag.begin());
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                          tag.data()) != 1 ||
      !UpdateAll(ctx_, nullptr, aad) || !UpdateAll(ctx_, out.data(), sealed.first(n))) {
    Wipe(out);
    return ErrAeadFailed;
  }
  int finalLen = 0;
  if (EVP_CipherFinal_ex(ctx_, out.data() + n, &finalLen) != 1 || finalLen != 0) {
    Wipe(out);
    return ErrAeadAuthentication;
  }
  return Error();
}

Result<Bytes> AeadSeal(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad,
                       ByteView plaintext) {
  auto aead = Aead::New(algorithm, key);
  if (!aead) return Fail(aead.error());
  Bytes out(plaintext.size() + kAeadTagSize);
  if (Error err = aead->Seal(nonce, aad, plaintext, out)) return Fail(err);
  return out;
}

Result<SecretBytes> AeadOpen(AeadAlgorithm algorithm, ByteView key, ByteView nonce, ByteView aad,
                             ByteView sealed) {
  auto aead = Aead::New(algorithm, key);
  if (!aead) return Fail(aead.error());
  // A sealed input shorter than a tag gets an empty buffer; Open refuses it.
  SecretBytes out(sealed.size() >= kAeadTagSize ? sealed.size() - kAeadTagSize : 0);
  if (Error err = aead->Open(nonce, aad, sealed, out.mutable_view())) return Fail(err);
  return out;
}

}  // namespace base::crypto
