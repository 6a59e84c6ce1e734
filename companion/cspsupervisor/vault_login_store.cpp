#include "companion/cspsupervisor/vault_login_store.h"

#include <algorithm>

#include "base/ct.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_internal.h"
#include "companion/cspsupervisor/record_id.h"

namespace cspsupervisor {

base::Result<VaultLoginStore> NewVaultLoginStore(std::shared_ptr<VaultPersistence> persistence,
                                                 base::ByteView companionPrivate,
                                                 base::Random& random, const base::WallClock& clock,
                                                 RouteSetRestorer restorer) {
  if (!persistence || !persistence->open() || companionPrivate.size() != 64)
    return base::Fail(ErrLoginPersistenceRequired);
  VaultLoginStore store;
  store.persistence_ = std::move(persistence);
  std::copy_n(companionPrivate.begin() + 32, 32, store.companionPublic_.begin());
  store.random_ = &random;
  store.clock_ = &clock;
  store.restorer_ = std::make_shared<const RouteSetRestorer>(std::move(restorer));
  return store;
}

EnrollmentGraphInputs VaultLoginStore::graphInputs() const {
  return {&persistence_->store_, base::ByteView(companionPublic_), restorer_.get()};
}

base::Error VaultLoginStore::PersistOpaqueServerSetup(base::WallTime at,
                                                      const cspopaque::ServerSetup& setup) const {
  return persistence_->PersistOpaqueServerSetup(at, setup);
}

base::Error VaultPersistence::PersistOpaqueServerSetup(base::WallTime at,
                                                       const cspopaque::ServerSetup& setup) {
  if (base::crypto::IsAllZero(setup.ID) || setup.SecretBytes.empty() || at.IsZero())
    return ErrSetupPersistence;
  auto loaded = cspopaque::LoadServerSetupPublic(setup.SecretBytes.view());
  if (!loaded || loaded->ID != setup.ID || loaded->Public.ServerIdentity.empty())
    return ErrSetupValidation;

  std::lock_guard lock(mu_);
  const cspvault::RecordID id = RecordIDOf(kOpaqueServerSetupKind, {setup.ID});
  auto existing = read(id);
  if (!existing) return existing.error();
  if (*existing) {
    // A repeat of the same setup writes nothing; the read copy goes wiped.
    const bool same =
        (*existing)->AAD.Purpose.text() == kOpaqueServerSetupKind.Purpose &&
        enrollment_internal::Same((*existing)->Plaintext.view(), setup.SecretBytes.view());
    return same ? base::Error() : ErrSetupCollision;
  }
  cspvault::Transaction tx;
  tx.Puts.push_back({id, cspvault::Purpose(kOpaqueServerSetupKind.Purpose),
                     kOpaqueServerSetupKind.SchemaVersion, setup.SecretBytes.Clone()});
  tx.Timestamp = at;
  return commit_(tx);
}

}  // namespace cspsupervisor
