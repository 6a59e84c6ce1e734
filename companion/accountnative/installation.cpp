#include "companion/accountnative/installation.h"

#include <algorithm>

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/accountnative/errors.h"

namespace accountnative {
namespace {

base::ByteView PrivateKeyOf(base::ByteView record) {
  return record.subspan(kInstallationMagic.size(), base::crypto::kEd25519PrivateKeySize);
}

base::SecretBytes BuildRecord(base::ByteView privateKey) {
  base::SecretBytes record(kInstallationRecordSize);
  std::copy(kInstallationMagic.begin(), kInstallationMagic.end(), record.data());
  std::copy(privateKey.begin(), privateKey.end(), record.data() + kInstallationMagic.size());
  return record;
}

}  // namespace

bool ValidInstallationRecord(base::ByteView record) {
  if (record.size() != kInstallationRecordSize ||
      !std::equal(kInstallationMagic.begin(), kInstallationMagic.end(), record.begin())) {
    return false;
  }
  base::ByteView privateKey = PrivateKeyOf(record);
  // The derived pair is a SecretBytes: wiped when it goes out of scope.
  auto derived =
      base::crypto::Ed25519FromSeed(privateKey.first(base::crypto::kEd25519SeedSize));
  if (!derived) return false;
  return base::crypto::ConstantTimeEqual(derived->privateKey.view(), privateKey);
}

base::Result<std::array<std::uint8_t, 64>> InstallationSigner::Sign(base::ByteView message) const {
  return key_.Sign(message);
}

void PrintTo(const InstallationSigner& signer, std::ostream* os) {
  *os << "InstallationSigner{public " << base::ToHex(signer.PublicKey()) << ", [redacted]}";
}

base::Result<InstallationSigner> LoadOrCreateInstallation(const base::Context& ctx,
                                                          InstallationProvider& provider,
                                                          base::Random& random) {
  auto loaded = provider.Load(ctx);
  if (!loaded && base::Is(loaded.error(), ErrInstallationAbsent)) {
    base::SecretBytes seed(base::crypto::kEd25519SeedSize);
    random.Fill(seed.mutable_view());
    auto pair = base::crypto::Ed25519FromSeed(seed.view());
    if (!pair) return base::Fail(ErrInstallationUnavailable);
    base::SecretBytes written = BuildRecord(pair->privateKey.view());
    auto created = provider.CreateIfAbsent(ctx, written.view());
    if (!created) return base::Fail(created.error());
    loaded = provider.Load(ctx);
    if (!loaded) return base::Fail(loaded.error());
    if (!ValidInstallationRecord(loaded->view())) return base::Fail(ErrInstallationCorrupt);
    if (*created && !base::crypto::ConstantTimeEqual(loaded->view(), written.view())) {
      return base::Fail(ErrInstallationChanged);
    }
  } else if (!loaded) {
    return base::Fail(loaded.error());
  } else if (!ValidInstallationRecord(loaded->view())) {
    return base::Fail(ErrInstallationCorrupt);
  }

  // A record that reads back differently a moment later is not a record to
  // sign with: something else is writing the store.
  auto again = provider.Load(ctx);
  if (!again) return base::Fail(again.error());
  if (!base::crypto::ConstantTimeEqual(again->view(), loaded->view())) {
    return base::Fail(ErrInstallationChanged);
  }
  auto key = base::crypto::Ed25519SigningKey::FromPrivateKey(PrivateKeyOf(loaded->view()));
  if (!key) return base::Fail(ErrInstallationCorrupt);  // ValidInstallationRecord checked it
  return InstallationSigner(std::move(*key));
}

}  // namespace accountnative
