#include "base/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace base::crypto {
namespace {

// Fetched once: OpenSSL 3 otherwise looks the cipher up on every New().
const EVP_CIPHER* Cipher(AeadAlgorithm algorithm) {
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return algorithm == AeadAlgorithm::kChaCha20Poly1305 ? chacha : gcm;
}

// libsodium picks its vector code in sodium_init.
void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kAeadNonceSize);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kAeadTagSize);

// A new context keyed with `key`, or null.
EVP_CIPHER_CTX* NewContext(AeadAlgorithm algorithm, ByteView key) {
  const EVP_CIPHER* cipher = Cipher(algorithm);
  if (cipher == nullptr) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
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
  if (algorithm == AeadAlgorithm::kChaCha20Poly1305) {
    EnsureSodium();
    return Aead(algorithm, SecretBytes(key), nullptr);
  }
  EVP_CIPHER_CTX* ctx = NewContext(algorithm, key);
  if (ctx == nullptr) return Fail(ErrAeadFailed);
  return Aead(algorithm, SecretBytes(), ctx);
}

Aead::Aead(Aead&& other) noexcept
    : algorithm_(other.algorithm_),
      key_(std::move(other.key_)),
      ctx_(std::exchange(other.ctx_, nullptr)) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    algorithm_ = other.algorithm_;
    key_ = std::move(other.key_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// EVP_CIPHER_CTX_free clears the provider's key schedule before releasing it;
// key_ wipes itself.
Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::Usable() const {
  return algorithm_ == AeadAlgorithm::kChaCha20Poly1305 ? !key_.empty() : ctx_ != nullptr;
}

bool Aead::UsesContext(std::size_t length) const {
  return algorithm_ != AeadAlgorithm::kChaCha20Poly1305 || length >= kAeadShortRecord;
}

EVP_CIPHER_CTX* Aead::Context() {
  if (ctx_ == nullptr) ctx_ = NewContext(algorithm_, key_.view());
  return ctx_;
}

Error Aead::Seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
  if (!Usable()) return ErrAeadFailed;
  if (nonce.size() != kAeadNonceSize) return ErrAeadNonceSize;
  if (out.size() != plaintext.size() + kAeadTagSize) return ErrAeadBufferSize;
  const std::size_t n = plaintext.size();
  if (!UsesContext(n)) {
    // libsodium seals in place too.
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            out.data(), out.data() + n, nullptr, plaintext.data(), n, aad.data(), aad.size(),
            nullptr, nonce.data(), key_.data()) != 0) {
      Wipe(out);
      return ErrAeadFailed;
    }
    return Error();
  }
  EVP_CIPHER_CTX* ctx = Context();
  int finalLen = 0;
  // Only the direction and nonce are set per record: the key stays from New().
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      !UpdateAll(ctx, nullptr, aad) || !UpdateAll(ctx, out.data(), plaintext) ||
      EVP_CipherFinal_ex(ctx, out.data() + n, &finalLen) != 1 || finalLen != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + n) != 1) {
    Wipe(out);
    return ErrAeadFailed;
  }
  return Error();
}

Error Aead::Open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out) {
  if (!Usable()) return ErrAeadFailed;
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
  if (!UsesContext(n)) {
    // libsodium checks the tag before it decrypts anything.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), n,
                                                           tag.data(), aad.data(), aad.size(),
                                                           nonce.data(), key_.data()) != 0) {
      Wipe(out);
      return ErrAeadAuthentication;
    }
    return Error();
  }
  EVP_CIPHER_CTX* ctx = Context();
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) !=
          1 ||
      !UpdateAll(ctx, nullptr, aad) || !UpdateAll(ctx, out.data(), sealed.first(n))) {
    Wipe(out);
    return ErrAeadFailed;
  }
  int finalLen = 0;
  if (EVP_CipherFinal_ex(ctx, out.data() + n, &finalLen) != 1 || finalLen != 0) {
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
