#include "base/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace base::crypto {
namespace {

// The digest and MAC calls cannot fail on valid input, so a failure means the
// library is broken or out of memory; a wrong digest would be worse than a crash.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

const char* DigestName(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::kSha256 ? "SHA256" : "SHA512";
}

// Fetched once: OpenSSL 3 otherwise looks the algorithm up on every init.
const EVP_MD* Md(HashAlgorithm algorithm) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  const EVP_MD* md = algorithm == HashAlgorithm::kSha256 ? sha256 : sha512;
  if (md == nullptr) Fatal("digest fetch");
  return md;
}

EVP_MAC* HmacMac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) Fatal("HMAC fetch");
  return mac;
}

EVP_KDF* HkdfKdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) Fatal("HKDF fetch");
  return kdf;
}

// OpenSSL treats a null pointer as "parameter not given" in places where an
// empty byte string is meant; always hand it a real address.
const std::uint8_t* NonNull(ByteView v) {
  static const std::uint8_t kEmpty = 0;
  return v.data() != nullptr ? v.data() : &kEmpty;
}

void DigestParts(HashAlgorithm algorithm, std::initializer_list<ByteView> parts,
                 std::uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, Md(algorithm), nullptr) != 1) Fatal("digest init");
  for (ByteView p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) Fatal("digest update");
  }
  if (EVP_DigestFinal_ex(ctx, out, nullptr) != 1) Fatal("digest final");
  EVP_MD_CTX_free(ctx);
}

void HmacParts(HashAlgorithm algorithm, ByteView key, std::initializer_list<ByteView> parts,
               std::uint8_t* out, std::size_t outSize) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HmacMac());
  if (ctx == nullptr) Fatal("HMAC context");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(DigestName(algorithm)), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx, NonNull(key), key.size(), params) != 1) Fatal("HMAC init");
  for (ByteView p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) Fatal("HMAC update");
  }
  std::size_t written = 0;
  if (EVP_MAC_final(ctx, out, &written, outSize) != 1 || written != outSize) Fatal("HMAC final");
  EVP_MAC_CTX_free(ctx);  // clears the keyed state
}

// One EVP_KDF "HKDF" derivation in the given mode into `out`.
bool HkdfDerive(HashAlgorithm algorithm, int mode, ByteView key, ByteView salt, ByteView info,
                MutableByteView out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(HkdfKdf());
  if (ctx == nullptr) return false;
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>(DigestName(algorithm)), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(NonNull(key)), key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(NonNull(salt)), salt.size());
  }
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY && !info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

Error CheckHkdfLength(HashAlgorithm algorithm, std::size_t length) {
  if (length == 0 || length > 255 * DigestSize(algorithm)) return ErrHkdfLength;
  return Error();
}

}  // namespace

std::size_t DigestSize(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::kSha256 ? 32 : 64;
}

Digest32 Sha256(ByteView data) { return Sha256({data}); }

Digest32 Sha256(std::initializer_list<ByteView> parts) {
  Digest32 out;
  DigestParts(HashAlgorithm::kSha256, parts, out.data());
  return out;
}

Digest64 Sha512(ByteView data) { return Sha512({data}); }

Digest64 Sha512(std::initializer_list<ByteView> parts) {
  Digest64 out;
  DigestParts(HashAlgorithm::kSha512, parts, out.data());
  return out;
}

namespace detail {

Hasher::Hasher(HashAlgorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, Md(algorithm_), nullptr) != 1) {
    Fatal("digest init");
  }
}

Hasher::Hasher(Hasher&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(std::exchange(other.ctx_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    algorithm_ = other.algorithm_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

void Hasher::Update(ByteView data) {
  if (ctx_ == nullptr) Fatal("digest update on a moved-from hasher");
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    Fatal("digest update");
  }
}

void Hasher::FinalInto(MutableByteView out) {
  if (ctx_ == nullptr) Fatal("digest final on a moved-from hasher");
  if (EVP_DigestFinal_ex(ctx_, out.data(), nullptr) != 1 ||
      EVP_DigestInit_ex2(ctx_, Md(algorithm_), nullptr) != 1) {
    Fatal("digest final");
  }
}

}  // namespace detail

Digest32 Sha256Hasher::Final() {
  Digest32 out;
  FinalInto(out);
  return out;
}

Digest64 Sha512Hasher::Final() {
  Digest64 out;
  FinalInto(out);
  return out;
}

Digest32 HmacSha256(ByteView key, ByteView data) { return HmacSha256(key, {data}); }

Digest32 HmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
  Digest32 out;
  HmacParts(HashAlgorithm::kSha256, key, parts, out.data(), out.size());
  return out;
}

Digest64 HmacSha512(ByteView key, ByteView data) { return HmacSha512(key, {data}); }

Digest64 HmacSha512(ByteView key, std::initializer_list<ByteView> parts) {
  Digest64 out;
  HmacParts(HashAlgorithm::kSha512, key, parts, out.data(), out.size());
  return out;
}

SecretBytes HkdfExtract(HashAlgorithm algorithm, ByteView salt, ByteView ikm) {
  SecretBytes prk(DigestSize(algorithm));
  if (!HkdfDerive(algorithm, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk.mutable_view())) {
    Fatal("HKDF extract");
  }
  return prk;
}

Result<SecretBytes> HkdfExpand(HashAlgorithm algorithm, ByteView prk, ByteView info,
                               std::size_t length) {
  if (Error err = CheckHkdfLength(algorithm, length)) return Fail(err);
  SecretBytes okm(length);
  if (!HkdfDerive(algorithm, EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, okm.mutable_view())) {
    return Fail(ErrHkdfFailed);
  }
  return okm;
}

Result<SecretBytes> Hkdf(HashAlgorithm algorithm, ByteView ikm, ByteView salt, ByteView info,
                         std::size_t length) {
  if (Error err = CheckHkdfLength(algorithm, length)) return Fail(err);
  SecretBytes okm(length);
  if (!HkdfDerive(algorithm, EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info,
                  okm.mutable_view())) {
    return Fail(ErrHkdfFailed);
  }
  return okm;
}

}  // namespace base::crypto
