#include "base/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace base::crypto {
namespace {

// The digest and MAC calls cannot fail on valid input, so a failure means the
// library is broken or out of memory; a wrong digest would be worse than a crash.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once: OpenSSL 3 otherwise looks the algorithm up on every init.
const EVP_MD* Md(HashAlgorithm algorithm) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  const EVP_MD* md = algorithm == HashAlgorithm::kSha256 ? sha256 : sha512;
  if (md == nullptr) Fatal("digest fetch");
  return md;
}

// The block size HMAC pads its key to.
constexpr std::size_t BlockSize(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::kSha256 ? 64 : 128;
}

constexpr std::size_t kMaxDigestSize = 64;
constexpr std::size_t kMaxBlockSize = 128;

void Update(EVP_MD_CTX* ctx, ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) Fatal("digest update");
}

// Every thread's digest contexts while the thread lives. Nothing reads the
// list: it keeps the contexts reachable from a global, so the leak check at
// process exit does not report those of a worker still running or part-way
// through its exit, whose thread-local storage it may not see. Never
// destroyed, since a thread may end after the static objects are gone.
class LiveContexts {
 public:
  static LiveContexts& Get() {
    static LiveContexts* const live = new LiveContexts;
    return *live;
  }

  void Add(EVP_MD_CTX* ctx) {
    std::lock_guard lock(mu_);
    contexts_.push_back(ctx);
  }

  void Remove(EVP_MD_CTX* ctx) {
    std::lock_guard lock(mu_);
    const auto it = std::find(contexts_.begin(), contexts_.end(), ctx);
    if (it == contexts_.end()) return;
    *it = contexts_.back();
    contexts_.pop_back();
  }

 private:
  std::mutex mu_;
  std::vector<EVP_MD_CTX*> contexts_;
};

// One digest context per thread and algorithm, reused by the one-shot
// functions: making and freeing a context (and its provider state) costs more
// than hashing a short message, and HMAC and HKDF hash many short ones. Each
// use starts the context over once it has its digest, so between calls the
// context holds nothing of the last message, digest or key.
class ThreadDigest {
 public:
  ThreadDigest() = default;
  ThreadDigest(const ThreadDigest&) = delete;
  ThreadDigest& operator=(const ThreadDigest&) = delete;
  ~ThreadDigest() {
    for (EVP_MD_CTX* ctx : ctx_) {
      if (ctx == nullptr) continue;
      LiveContexts::Get().Remove(ctx);
      EVP_MD_CTX_free(ctx);
    }
  }

  // The calling thread's context for `algorithm`, ready for a new message.
  static EVP_MD_CTX* Ready(HashAlgorithm algorithm) {
    thread_local ThreadDigest digest;
    EVP_MD_CTX*& ctx = digest.ctx_[algorithm == HashAlgorithm::kSha256 ? 0 : 1];
    if (ctx == nullptr) {
      ctx = EVP_MD_CTX_new();
      if (ctx == nullptr) Fatal("digest context");
      LiveContexts::Get().Add(ctx);
      Restart(ctx, algorithm);
    }
    return ctx;
  }

  // Writes the digest of the message to `out` and starts the context over.
  static void Finish(EVP_MD_CTX* ctx, HashAlgorithm algorithm, std::uint8_t* out) {
    if (EVP_DigestFinal_ex(ctx, out, nullptr) != 1) Fatal("digest final");
    Restart(ctx, algorithm);
  }

 private:
  static void Restart(EVP_MD_CTX* ctx, HashAlgorithm algorithm) {
    if (EVP_DigestInit_ex2(ctx, Md(algorithm), nullptr) != 1) Fatal("digest init");
  }

  EVP_MD_CTX* ctx_[2] = {nullptr, nullptr};
};

// The digest of the concatenation of `parts`, into `out`.
void DigestInto(HashAlgorithm algorithm, std::initializer_list<ByteView> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = ThreadDigest::Ready(algorithm);
  for (ByteView p : parts) Update(ctx, p);
  ThreadDigest::Finish(ctx, algorithm, out);
}

// An HMAC key (RFC 2104): K padded with zeros to the block size, hashed first
// when it is longer than a block. Wiped on destruction.
class HmacKey {
 public:
  HmacKey(HashAlgorithm algorithm, ByteView key) : algorithm_(algorithm) {
    if (key.size() > BlockSize(algorithm)) {
      DigestInto(algorithm, {key}, padded_.data());
    } else {
      std::copy(key.begin(), key.end(), padded_.begin());
    }
  }
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;
  ~HmacKey() { Wipe(padded_); }

  // H((K ^ opad) ‖ H((K ^ ipad) ‖ parts...)) into `out`, DigestSize() bytes.
  void Mac(std::initializer_list<ByteView> parts, std::uint8_t* out) const {
    const std::size_t block = BlockSize(algorithm_);
    std::array<std::uint8_t, kMaxBlockSize> pad;
    std::array<std::uint8_t, kMaxDigestSize> inner;
    EVP_MD_CTX* ctx = ThreadDigest::Ready(algorithm_);
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded_[i] ^ 0x36;
    Update(ctx, ByteView(pad.data(), block));
    for (ByteView p : parts) Update(ctx, p);
    ThreadDigest::Finish(ctx, algorithm_, inner.data());
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded_[i] ^ 0x5c;
    Update(ctx, ByteView(pad.data(), block));
    Update(ctx, ByteView(inner.data(), DigestSize(algorithm_)));
    ThreadDigest::Finish(ctx, algorithm_, out);
    Wipe(pad);
    Wipe(inner);
  }

 private:
  HashAlgorithm algorithm_;
  std::array<std::uint8_t, kMaxBlockSize> padded_{};
};

// HKDF-Extract (RFC 5869): PRK = HMAC(salt, ikm). An empty salt pads to the
// same block of zeros as the RFC's HashLen zero bytes.
void ExtractInto(HashAlgorithm algorithm, ByteView salt, ByteView ikm, std::uint8_t* prk) {
  HmacKey(algorithm, salt).Mac({ikm}, prk);
}

// HKDF-Expand (RFC 5869): the first out.size() bytes of T(1) ‖ T(2) ‖ ...,
// where T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i) and T(0) is empty. The caller
// has checked the length.
void ExpandInto(HashAlgorithm algorithm, ByteView prk, ByteView info, MutableByteView out) {
  const std::size_t hashLen = DigestSize(algorithm);
  const HmacKey key(algorithm, prk);
  std::array<std::uint8_t, kMaxDigestSize> t;
  ByteView previous;
  std::uint8_t counter = 1;
  for (std::size_t done = 0; done < out.size(); done += hashLen, ++counter) {
    key.Mac({previous, info, ByteView(&counter, 1)}, t.data());
    std::copy_n(t.begin(), std::min(hashLen, out.size() - done), out.begin() + done);
    previous = ByteView(t.data(), hashLen);
  }
  Wipe(t);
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
  DigestInto(HashAlgorithm::kSha256, parts, out.data());
  return out;
}

Digest64 Sha512(ByteView data) { return Sha512({data}); }

Digest64 Sha512(std::initializer_list<ByteView> parts) {
  Digest64 out;
  DigestInto(HashAlgorithm::kSha512, parts, out.data());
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
  HmacKey(HashAlgorithm::kSha256, key).Mac(parts, out.data());
  return out;
}

Digest64 HmacSha512(ByteView key, ByteView data) { return HmacSha512(key, {data}); }

Digest64 HmacSha512(ByteView key, std::initializer_list<ByteView> parts) {
  Digest64 out;
  HmacKey(HashAlgorithm::kSha512, key).Mac(parts, out.data());
  return out;
}

SecretBytes HkdfExtract(HashAlgorithm algorithm, ByteView salt, ByteView ikm) {
  SecretBytes prk(DigestSize(algorithm));
  ExtractInto(algorithm, salt, ikm, prk.data());
  return prk;
}

Result<SecretBytes> HkdfExpand(HashAlgorithm algorithm, ByteView prk, ByteView info,
                               std::size_t length) {
  if (Error err = CheckHkdfLength(algorithm, length)) return Fail(err);
  SecretBytes okm(length);
  ExpandInto(algorithm, prk, info, okm.mutable_view());
  return okm;
}

Result<SecretBytes> Hkdf(HashAlgorithm algorithm, ByteView ikm, ByteView salt, ByteView info,
                         std::size_t length) {
  if (Error err = CheckHkdfLength(algorithm, length)) return Fail(err);
  std::array<std::uint8_t, kMaxDigestSize> prk;
  ExtractInto(algorithm, salt, ikm, prk.data());
  SecretBytes okm(length);
  ExpandInto(algorithm, ByteView(prk.data(), DigestSize(algorithm)), info, okm.mutable_view());
  Wipe(prk);
  return okm;
}

}  // namespace base::crypto
