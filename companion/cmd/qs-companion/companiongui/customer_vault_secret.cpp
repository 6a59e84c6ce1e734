// The persistent vault's passphrase, kept in the protected record store.
#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/accountnative/errors.h"
#include "companion/accountnative/protected_store.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"

namespace companiongui {
namespace {

constexpr std::size_t kPassphraseBytes = 32;
constexpr std::size_t kPassphraseLength = 64;

// The store's locked and cancelled refusals stay what they are, so the window
// can ask the person to unlock the system store or tell that it was
// cancelled; every other failure is the protected-store error.
base::Error StoreError(const base::Error& cause) {
  if (base::Is(cause, accountnative::ErrCredentialStoreLocked) ||
      base::Is(cause, accountnative::ErrCredentialStoreCancelled)) {
    return cause;
  }
  return ErrCustomerProtectedStore;
}

bool LowerHex(base::ByteView v) {
  return v.size() == kPassphraseLength && std::all_of(v.begin(), v.end(), [](std::uint8_t c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The lower-case hexadecimal form of `raw`, written straight into wiped memory.
base::SecretBytes HexSecret(base::ByteView raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  base::SecretBytes out(raw.size() * 2);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out.data()[2 * i] = static_cast<std::uint8_t>(kDigits[raw[i] >> 4]);
    out.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[raw[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string customerVaultAccountName(std::string_view realm) {
  const auto digest = base::crypto::Sha256(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(realm.data()), realm.size()));
  return std::string(kVaultAccountPrefix) + base::ToHex(digest);
}

base::Result<std::unique_ptr<accountnative::CredentialStore>> customerVaultRecord(
    std::string_view realm) {
  auto store = accountnative::CredentialStoreFor(
      customerVaultAccountName(realm),
      accountnative::NewProtectedRecords(accountnative::StoreSettingsFromEnvironment()));
  if (!store) return base::Fail(StoreError(store.error()));
  return std::move(*store);
}

base::Result<base::SecretBytes> customerVaultSecret(accountnative::CredentialStore* store,
                                                    bool vaultExists, base::Random* random) {
  if (store == nullptr || random == nullptr) return base::Fail(ErrCustomerProtectedStore);
  auto loaded = store->Load();
  if (loaded) {
    if (!LowerHex(loaded->view()))
      return base::Fail(ErrCustomerProtectedStore);  // wiped by its destructor
    return std::move(*loaded);
  }
  if (!base::Is(loaded.error(), accountnative::ErrNoCredentialsStored) || vaultExists) {
    return base::Fail(StoreError(loaded.error()));
  }
  base::SecretBytes raw(kPassphraseBytes);
  random->Fill(raw.mutable_view());
  base::SecretBytes passphrase = HexSecret(raw.view());
  if (base::Error err = store->Save(passphrase.view())) return base::Fail(StoreError(err));
  auto again = store->Load();
  if (!again) return base::Fail(StoreError(again.error()));
  if (!base::crypto::ConstantTimeEqual(again->view(), passphrase.view())) {
    return base::Fail(ErrCustomerProtectedStore);
  }
  return passphrase;
}

}  // namespace companiongui
