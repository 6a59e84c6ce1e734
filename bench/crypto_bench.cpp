// Throughput of the base crypto wrappers against the raw OpenSSL EVP calls they
// wrap, measured in the same run: the secure channel seals and opens through
// Aead and must stay close to raw EVP ChaCha20-Poly1305; hashing paths are held
// to raw EVP SHA-256. The short rows (32 and 128-byte records, HMAC and HKDF
// of handshake sizes) show the per-call cost that handshakes pay.
//
//   bench_crypto --benchmark_filter=ChaCha     compare the *RawEvp and *Aead rows
//   bench_crypto --benchmark_filter=Hmac|Hkdf  compare the *RawEvp* rows with the others
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>

#include "base/aead.h"
#include "base/hash.h"

namespace {

using base::Bytes;
using namespace base::crypto;

constexpr std::size_t kAadSize = 13;

struct Record {
  explicit Record(std::size_t n)
      : key(32, 0x11), nonce(12, 0x22), aad(kAadSize, 0x33), plain(n, 0x44), sealed(n + 16) {}
  Bytes key, nonce, aad, plain, sealed;
};

// The best a direct EVP caller can do: one context keyed up front, only the
// nonce set per record.
class RawEvp {
 public:
  RawEvp(const Bytes& key, bool encrypt)
      : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)),
        ctx_(EVP_CIPHER_CTX_new()) {
    ok_ = cipher_ != nullptr && ctx_ != nullptr &&
          EVP_CipherInit_ex2(ctx_, cipher_, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1;
  }
  ~RawEvp() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  bool ok() const { return ok_; }

  bool Seal(Record& r) {
    int n = static_cast<int>(r.plain.size()), len = 0;
    return EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, r.nonce.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(ctx_, nullptr, &len, r.aad.data(), kAadSize) == 1 &&
           EVP_EncryptUpdate(ctx_, r.sealed.data(), &len, r.plain.data(), n) == 1 &&
           EVP_EncryptFinal_ex(ctx_, r.sealed.data() + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, r.sealed.data() + n) == 1;
  }

  bool Open(Record& r) {
    int n = static_cast<int>(r.plain.size()), len = 0;
    return EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, r.nonce.data(), nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, r.sealed.data() + n) == 1 &&
           EVP_DecryptUpdate(ctx_, nullptr, &len, r.aad.data(), kAadSize) == 1 &&
           EVP_DecryptUpdate(ctx_, r.plain.data(), &len, r.sealed.data(), n) == 1 &&
           EVP_DecryptFinal_ex(ctx_, r.plain.data() + n, &len) == 1;
  }

 private:
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
  bool ok_ = false;
};

void SealRecord(Record& r) {
  auto sealed = AeadSeal(AeadAlgorithm::kChaCha20Poly1305, r.key, r.nonce, r.aad, r.plain);
  if (sealed) r.sealed = *sealed;
}

void BM_ChaChaSealRawEvp(benchmark::State& state) {
  Record r(static_cast<std::size_t>(state.range(0)));
  RawEvp evp(r.key, true);
  if (!evp.ok()) return state.SkipWithError("EVP setup failed");
  for (auto _ : state) {
    if (!evp.Seal(r)) return state.SkipWithError("EVP seal failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ChaChaSealAead(benchmark::State& state) {
  Record r(static_cast<std::size_t>(state.range(0)));
  auto aead = Aead::New(AeadAlgorithm::kChaCha20Poly1305, r.key);
  if (!aead) return state.SkipWithError("Aead::New failed");
  for (auto _ : state) {
    if (aead->Seal(r.nonce, r.aad, r.plain, r.sealed)) return state.SkipWithError("seal failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ChaChaOpenRawEvp(benchmark::State& state) {
  Record r(static_cast<std::size_t>(state.range(0)));
  SealRecord(r);
  RawEvp evp(r.key, false);
  if (!evp.ok()) return state.SkipWithError("EVP setup failed");
  for (auto _ : state) {
    if (!evp.Open(r)) return state.SkipWithError("EVP open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ChaChaOpenAead(benchmark::State& state) {
  Record r(static_cast<std::size_t>(state.range(0)));
  SealRecord(r);
  auto aead = Aead::New(AeadAlgorithm::kChaCha20Poly1305, r.key);
  if (!aead) return state.SkipWithError("Aead::New failed");
  for (auto _ : state) {
    if (aead->Open(r.nonce, r.aad, r.sealed, r.plain)) return state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha256RawEvp(benchmark::State& state) {
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  unsigned char digest[32];
  for (auto _ : state) {
    if (EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) {
      return state.SkipWithError("EVP digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha256(benchmark::State& state) {
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    Digest32 digest = Sha256(data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A single HMAC-SHA-256 through EVP_MAC, a context made per message as a
// one-shot caller makes it.
void BM_HmacSha256RawEvpMac(benchmark::State& state) {
  Bytes key(32, 0x11), data(static_cast<std::size_t>(state.range(0)), 0x5a);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return state.SkipWithError("EVP_MAC fetch failed");
  unsigned char out[32];
  for (auto _ : state) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    std::size_t written = 0;
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
              EVP_MAC_final(ctx, out, &written, sizeof out) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok) {
      EVP_MAC_free(mac);
      return state.SkipWithError("EVP_MAC failed");
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_free(mac);
}

void BM_HmacSha256(benchmark::State& state) {
  Bytes key(32, 0x11), data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(HmacSha256(key, data));
}

// HKDF-SHA-256 to 64 bytes through EVP_KDF, a context made per derivation.
void BM_HkdfRawEvpKdf(benchmark::State& state) {
  Bytes ikm(32, 0x11), salt(32, 0x22);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return state.SkipWithError("EVP_KDF fetch failed");
  unsigned char out[64];
  for (auto _ : state) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_end()};
    bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out, sizeof out, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) {
      EVP_KDF_free(kdf);
      return state.SkipWithError("EVP_KDF failed");
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_KDF_free(kdf);
}

void BM_Hkdf(benchmark::State& state) {
  Bytes ikm(32, 0x11), salt(32, 0x22);
  for (auto _ : state) {
    auto okm = Hkdf(HashAlgorithm::kSha256, ikm, salt, {}, 64);
    if (!okm) return state.SkipWithError("Hkdf failed");
    benchmark::DoNotOptimize(okm->data());
  }
}

// A key used for one record, as each handshake key is.
void BM_ChaChaNewAndSealRawEvp(benchmark::State& state) {
  Record r(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    RawEvp evp(r.key, true);
    if (!evp.ok() || !evp.Seal(r)) return state.SkipWithError("EVP seal failed");
    benchmark::ClobberMemory();
  }
}

void BM_ChaChaNewAndSealAead(benchmark::State& state) {
  Record r(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto aead = Aead::New(AeadAlgorithm::kChaCha20Poly1305, r.key);
    if (!aead || aead->Seal(r.nonce, r.aad, r.plain, r.sealed))
      return state.SkipWithError("seal failed");
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_ChaChaSealRawEvp)->Arg(32)->Arg(128)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);
BENCHMARK(BM_ChaChaSealAead)->Arg(32)->Arg(128)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);
BENCHMARK(BM_ChaChaOpenRawEvp)->Arg(32)->Arg(128)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);
BENCHMARK(BM_ChaChaOpenAead)->Arg(32)->Arg(128)->Arg(1 << 10)->Arg(16 << 10)->Arg(64 << 10);
BENCHMARK(BM_ChaChaNewAndSealRawEvp)->Arg(32)->Arg(128);
BENCHMARK(BM_ChaChaNewAndSealAead)->Arg(32)->Arg(128);
BENCHMARK(BM_HmacSha256RawEvpMac)->Arg(100);
BENCHMARK(BM_HmacSha256)->Arg(100);
BENCHMARK(BM_HkdfRawEvpKdf);
BENCHMARK(BM_Hkdf);
BENCHMARK(BM_Sha256RawEvp)->Arg(64 << 10);
BENCHMARK(BM_Sha256)->Arg(64 << 10);

}  // namespace
