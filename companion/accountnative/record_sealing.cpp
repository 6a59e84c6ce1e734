// Sealing and opening records under the user's wrapping key.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/aead.h"
#include "companion/accountnative/records.h"
#include "companion/internal/platform/lock.h"
#include "companion/internal/platform/user.h"

namespace accountnative::internal {
namespace {

constexpr std::uint8_t kSealedVersion = 0x01;
constexpr std::size_t kSealedOverhead =
    1 + base::crypto::kAeadNonceSize + base::crypto::kAeadTagSize;
constexpr auto kLockPoll = std::chrono::milliseconds(2);

// The associated data: the sealing label, one zero byte and the record name.
base::Bytes Entropy(std::string_view name) {
  static constexpr std::uint8_t kSeparator[1] = {0x00};
  return base::Concat(
      {base::AsBytes(kSealingLabel), base::ByteView(kSeparator), base::AsBytes(name)});
}

base::Error KeyFailure(const base::Error& err) {
  if (base::Is(err, platform::ErrWrappingKeyLocked)) return ErrStoreLocked;
  if (base::Is(err, platform::ErrWrappingKeyDeadline)) return ErrStoreDeadline;
  if (base::Is(err, platform::ErrWrappingKeyCancelled)) return ErrStoreCancelled;
  return Unavailable(err);
}

base::Error ContextFailure(const base::Context& ctx) {
  return base::Is(ctx.Err(), base::ErrDeadlineExceeded) ? ErrStoreDeadline : ErrStoreCancelled;
}

}  // namespace

base::Result<base::SecretBytes> ProtectedRecords::WrappingKey(const base::Context& ctx,
                                                              bool create) {
  if (!keys_) return base::Fail(ErrStoreUnavailable);
  auto key = keys_->Load(ctx);
  if (key || !base::Is(key.error(), platform::ErrWrappingKeyAbsent)) {
    if (!key) return base::Fail(KeyFailure(key.error()));
    return key;
  }
  if (!create) return base::Fail(Unavailable(key.error()));

  // Two first seals at once must not make two keys: creation runs under byte 1
  // of the store's lock file, and the key store is asked again under it.
  auto dir = RecordDirectory::Open(dataFolder_, /*create=*/true);
  if (!dir) return base::Fail(dir.error());
  auto lock = dir->OpenLockFile();
  if (!lock) return base::Fail(lock.error());
  for (;;) {
    auto taken =
        platform::TryLockByte(lock->get(), kKeyCreationLockByte, platform::LockMode::kExclusive);
    if (!taken) return base::Fail(Unavailable(taken.error()));
    if (*taken) break;
    if (ctx.Err()) return base::Fail(ContextFailure(ctx));
    std::this_thread::sleep_for(kLockPoll);
  }
  key = keys_->LoadOrCreate(ctx, random_);
  if (!key) return base::Fail(KeyFailure(key.error()));
  return key;
}

base::Result<base::SecretBytes> ProtectedRecords::Protect(const base::Context& ctx,
                                                          std::string_view name,
                                                          base::ByteView plaintext) {
  if (!ValidRecordName(name) || plaintext.empty() || plaintext.size() > kMaxSealedSize) {
    return base::Fail(ErrStoreUnavailable);
  }
  if (auto user = platform::OwnUser(); !user) return base::Fail(Unavailable(user.error()));
  // The output must stay within the record bound; refuse before any work.
  if (plaintext.size() + kSealedOverhead > kMaxSealedSize) return base::Fail(ErrStoreUnavailable);
  auto key = WrappingKey(ctx, /*create=*/true);
  if (!key) return base::Fail(key.error());
  auto aead = base::crypto::Aead::New(base::crypto::AeadAlgorithm::kChaCha20Poly1305, key->view());
  if (!aead) return base::Fail(Unavailable(aead.error()));

  base::Bytes entropy = Entropy(name);
  base::SecretBytes sealed(plaintext.size() + kSealedOverhead);
  sealed.data()[0] = kSealedVersion;
  base::MutableByteView nonce = sealed.mutable_view().subspan(1, base::crypto::kAeadNonceSize);
  random_.Fill(nonce);
  base::Error err = aead->Seal(nonce, entropy, plaintext,
                               sealed.mutable_view().subspan(1 + base::crypto::kAeadNonceSize));
  base::Wipe(entropy);
  if (err) return base::Fail(Unavailable(err));
  return sealed;
}

base::Result<base::SecretBytes> ProtectedRecords::Unprotect(const base::Context& ctx,
                                                            std::string_view name,
                                                            base::ByteView sealed) {
  if (!ValidRecordName(name) || sealed.empty() || sealed.size() > kMaxSealedSize) {
    return base::Fail(ErrStoreUnavailable);
  }
  if (auto user = platform::OwnUser(); !user) return base::Fail(Unavailable(user.error()));
  // At least one byte of plaintext, as every seal input has.
  if (sealed.size() <= kSealedOverhead || sealed[0] != kSealedVersion) {
    return base::Fail(ErrStoreUnavailable);
  }
  auto key = WrappingKey(ctx, /*create=*/false);
  if (!key) return base::Fail(key.error());
  auto aead = base::crypto::Aead::New(base::crypto::AeadAlgorithm::kChaCha20Poly1305, key->view());
  if (!aead) return base::Fail(Unavailable(aead.error()));

  base::Bytes entropy = Entropy(name);
  base::SecretBytes plaintext(sealed.size() - kSealedOverhead);
  base::Error err =
      aead->Open(sealed.subspan(1, base::crypto::kAeadNonceSize), entropy,
                 sealed.subspan(1 + base::crypto::kAeadNonceSize), plaintext.mutable_view());
  base::Wipe(entropy);
  if (err) return base::Fail(Unavailable(err));
  return plaintext;
}

}  // namespace accountnative::internal
