#include "companion/accountnative/installation.h"

#include <algorithm>

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/accountnative/errors.h"

namespace accountnative {
namespace {

constexpr std::size_t kPublicKeyOffset = kInstallationMagic.size() + base::crypto::kEd25519SeedSize;

base::ByteView PrivateKeyOf(base::ByteView record) {
  return record.subspan(kInstallationMagic.size(), base::crypto::kEd25519PrivateKeySize);
}

base::SecretBytes BuildRecord(base::ByteView privateKey) {
  base::SecretBytes record(kInstallationRecordSize);
  std::copy(kInstallationMagic.begin(), kInstallationMagic.end(), record.data());
  std::copy(privateKey.begin(), privateKey.end(), record.data() + kInstallationMagic.size());
  return record;
}

class installationSigner final : public InstallationSigner {
 public:
  installationSigner(std::shared_ptr<InstallationProvider> provider, base::ByteView record)
      : provider_(std::move(provider)), record_(record) {}

  void Close() override {
    std::lock_guard lock(mu_);
    record_.Clear();
    closed_ = true;
  }

  base::Bytes PublicKey() const override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    return base::ToBytes(record_.view().subspan(kPublicKeyOffset));
  }

  base::Result<std::array<std::uint8_t, 64>> Sign(const base::Context& ctx,
                                                  base::ByteView message) override {
    std::lock_guard lock(mu_);
    if (closed_ || ctx.Done() || message.empty() || message.size() > kMaxInstallationMessage)
      return base::Fail(ErrInstallationUnavailable);
    const base::SecretBytes copy(message);
    auto stored = provider_->Load(ctx);
    if (!stored || ctx.Done()) return base::Fail(ErrInstallationUnavailable);
    if (!base::crypto::ConstantTimeEqual(stored->view(), record_.view()))
      return base::Fail(ErrInstallationChanged);
    auto signature = base::crypto::Ed25519Sign(PrivateKeyOf(record_.view()), copy.view());
    if (!signature) return base::Fail(ErrInstallationUnavailable);
    if (ctx.Done()) {
      base::Wipe(base::MutableByteView(*signature));
      return base::Fail(ErrInstallationUnavailable);
    }
    return *signature;
  }

 private:
  mutable std::mutex mu_;
  const std::shared_ptr<InstallationProvider> provider_;
  base::SecretBytes record_;
  bool closed_ = false;
};

}  // namespace

bool ValidInstallationRecord(base::ByteView record) {
  if (record.size() != kInstallationRecordSize ||
      !std::equal(kInstallationMagic.begin(), kInstallationMagic.end(), record.begin())) {
    return false;
  }
  base::ByteView privateKey = PrivateKeyOf(record);
  // The derived pair is a SecretBytes: wiped when it goes out of scope.
  auto derived = base::crypto::Ed25519FromSeed(privateKey.first(base::crypto::kEd25519SeedSize));
  if (!derived) return false;
  return base::crypto::ConstantTimeEqual(derived->privateKey.view(), privateKey);
}

void PrintTo(const InstallationSigner&, std::ostream* os) {
  *os << "InstallationSigner([redacted])";
}

std::ostream& operator<<(std::ostream& os, const InstallationSigner& signer) {
  PrintTo(signer, &os);
  return os;
}

base::Result<std::shared_ptr<InstallationSigner>> LoadOrCreateInstallation(
    const base::Context& ctx, std::shared_ptr<InstallationProvider> provider,
    base::Random& random) {
  const auto unavailable = [] { return base::Fail(ErrInstallationUnavailable); };
  if (!provider || ctx.Done()) return unavailable();
  // Loaded records are SecretBytes: every copy is wiped when it goes.
  auto loaded = provider->Load(ctx);
  if (loaded) {
    if (!ValidInstallationRecord(loaded->view())) return base::Fail(ErrInstallationCorrupt);
    if (ctx.Done()) return unavailable();
    return std::make_shared<installationSigner>(std::move(provider), loaded->view());
  }
  // Only a plain "absent" leads to creation; a provider's own corrupt or
  // unavailable record is not something to write over.
  if (!base::Is(loaded.error(), ErrInstallationAbsent) || ctx.Done()) return unavailable();

  base::SecretBytes seed(base::crypto::kEd25519SeedSize);
  random.Fill(seed.mutable_view());
  auto pair = base::crypto::Ed25519FromSeed(seed.view());
  if (!pair) return unavailable();
  const base::SecretBytes written = BuildRecord(pair->privateKey.view());
  if (ctx.Done()) return unavailable();
  auto created = provider->CreateIfAbsent(ctx, written.view());
  if (!created || ctx.Done()) return unavailable();

  auto read = provider->Load(ctx);
  if (!read || ctx.Done()) return unavailable();
  if (!ValidInstallationRecord(read->view())) return base::Fail(ErrInstallationCorrupt);
  if (*created && !base::crypto::ConstantTimeEqual(read->view(), written.view()))
    return base::Fail(ErrInstallationChanged);
  // A record that reads back differently a moment later is not a record to
  // sign with: something else is writing the store.
  auto again = provider->Load(ctx);
  if (!again) return unavailable();
  if (!base::crypto::ConstantTimeEqual(again->view(), read->view()))
    return base::Fail(ErrInstallationChanged);
  return std::make_shared<installationSigner>(std::move(provider), read->view());
}

}  // namespace accountnative
