// The credential store: one account's credentials in one protected record.
#include "base/context.h"
#include "companion/accountnative/credential_account.h"
#include "companion/accountnative/errors.h"
#include "companion/accountnative/protected_store.h"

namespace accountnative {
namespace {

// Locked, deadline and cancelled keep their meaning; everything else (no error
// at all included) is the credential store being unavailable.
base::Error CredentialFailure(const base::Error& err) {
  if (base::Is(err, ErrStoreLocked)) return ErrCredentialStoreLocked;
  if (base::Is(err, ErrStoreDeadline)) return ErrCredentialStoreDeadline;
  if (base::Is(err, ErrStoreCancelled)) return ErrCredentialStoreCancelled;
  return ErrCredentialStoreUnavailable;
}

class SealedCredentialStore : public CredentialStore {
 public:
  SealedCredentialStore(std::string name, std::shared_ptr<ProtectedRecordIO> io)
      : name_(std::move(name)), io_(std::move(io)) {}

  base::Error Delete() override {
    if (base::Error err = io_->DeleteAccount(name_)) return CredentialFailure(err);
    return base::Error();
  }

  base::Result<base::SecretBytes> Load() override {
    auto sealed = io_->Read(name_);
    if (!sealed) {
      if (base::Is(sealed.error(), ErrRecordAbsent)) return base::Fail(ErrNoCredentialsStored);
      return base::Fail(CredentialFailure(sealed.error()));
    }
    if (sealed->empty() || sealed->size() > kMaxSealedSize) {
      return base::Fail(ErrCredentialStoreUnavailable);
    }
    auto plaintext = io_->Unprotect(base::Context::Background(), name_, sealed->view());
    if (!plaintext) return base::Fail(CredentialFailure(plaintext.error()));
    if (plaintext->empty() || plaintext->size() > kMaxCredentialSize) {
      return base::Fail(ErrCredentialStoreUnavailable);
    }
    return plaintext;
  }

  base::Error Save(base::ByteView credential) override {
    if (credential.empty() || credential.size() > kMaxCredentialSize) {
      return ErrAuthenticationRejected;
    }
    auto sealed = io_->Protect(base::Context::Background(), name_, credential);
    if (!sealed) return CredentialFailure(sealed.error());
    if (sealed->empty() || sealed->size() > kMaxSealedSize) return ErrCredentialStoreUnavailable;
    auto published = io_->Publish(name_, sealed->view(), /*replace=*/true);
    if (!published) return CredentialFailure(published.error());
    return base::Error();
  }

 private:
  const std::string name_;
  const std::shared_ptr<ProtectedRecordIO> io_;
};

}  // namespace

base::Result<std::unique_ptr<CredentialStore>> CredentialStoreFor(
    std::string_view accountKey, std::shared_ptr<ProtectedRecordIO> io) {
  auto account = CredentialAccount(accountKey);
  if (!account) return base::Fail(account.error());
  if (!io) return base::Fail(ErrCredentialStoreUnavailable);
  return std::make_unique<SealedCredentialStore>(std::string(kAccountRecordPrefix) + *account,
                                                 std::move(io));
}

base::Result<std::unique_ptr<CredentialStore>> NewSystemAccountCredentialStore(
    std::string_view accountKey) {
  return CredentialStoreFor(accountKey, NewProtectedRecords(StoreSettingsFromEnvironment()));
}

}  // namespace accountnative
