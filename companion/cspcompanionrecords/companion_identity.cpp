#include "companion/cspcompanionrecords/companion_identity.h"

#include <limits>
#include <optional>
#include <ostream>

#include "base/clock.h"
#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"

namespace cspcompanionrecords {
namespace {

constexpr std::uint64_t kMaxCreatedAtMS =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

void wipeField(base::NullableBytes& b) {
  if (!b.IsNull()) base::Wipe(b.mutable_bytes());
}

// The stored record, or absence; ErrCompanionIdentityNotInitialized when the
// vault cannot tell.
base::Result<std::optional<cspvault::LoadedRecord>> readIdentityRecord(
    const cspvault::Store& vault) {
  auto loaded = vault.GetChecked(companionIdentityRecordID());
  if (!loaded) return base::Fail(ErrCompanionIdentityNotInitialized);
  return std::move(*loaded);
}

// Under the caller's lock: the record decoded, or the material reads' errors.
base::Result<CompanionIdentityMaterial> readMaterialLocked(const cspvault::Store& vault) {
  auto loaded = readIdentityRecord(vault);
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->has_value()) return base::Fail(ErrCompanionIdentityNotInitialized);
  return decodeLocalCompanionIdentity(**loaded);
}

bool sameBytes(std::string_view a, std::string_view b) { return a == b; }

// The creation proper, under the lock, once no record is stored.
base::Result<cspidentity::Binding> createLocked(const cspvault::Store& vault,
                                                const cspidentity::Realm& realm,
                                                cspidentity::PublicID publicID,
                                                std::string_view displayName, base::Random& random,
                                                const CompanionIdentityClock& clock) {
  if (realm.Validate() || displayName.empty()) return base::Fail(ErrCompanionIdentityConfiguration);
  const base::WallTime now = clock ? clock() : base::SystemWallClock().Now();
  auto nowMS = now.UnixMillis();
  if (now.IsZero() || !nowMS || *nowMS == 0) return base::Fail(ErrCompanionIdentityClock);
  if (publicID.value() == 0) publicID = cspidentity::randomPublicID(random);
  if (publicID.Validate()) return base::Fail(ErrCompanionPublicID);

  base::crypto::Ed25519KeyPair pair = base::crypto::Ed25519Generate(random);
  auto binding =
      cspidentity::NewBinding(realm, cspidentity::kKindCompanion, publicID, displayName,
                              kCompanionIdentityGeneration, base::ByteView(pair.publicKey), now);
  if (!binding) return base::Fail(binding.error());
  auto encodedBinding = cspwire::Marshal(*binding);
  if (!encodedBinding) return base::Fail(encodedBinding.error());

  localCompanionIdentityRecord record;
  record.Domain = std::string(kCompanionIdentityDomain);
  record.Binding = base::NullableBytes(std::move(*encodedBinding));
  record.PrivateKey = base::NullableBytes(pair.privateKey.view());
  record.CreatedAtMS = static_cast<std::uint64_t>(*nowMS);
  auto encoded = cspwire::Marshal(record);
  wipeLocalCompanionIdentity(record);
  pair.privateKey.Clear();
  if (!encoded) return base::Fail(encoded.error());
  base::SecretBytes plaintext{base::ByteView(*encoded)};
  base::Wipe(*encoded);

  cspvault::Transaction tx;
  tx.Timestamp = now;
  tx.Puts.push_back(cspvault::Put{companionIdentityRecordID(),
                                  cspvault::Purpose(kCompanionIdentityPurpose),
                                  kCompanionIdentitySchema, std::move(plaintext)});
  tx.Expectations.push_back(cspvault::Expectation{companionIdentityRecordID(), false, 0, {}});
  cspvault::Store writer = vault;  // a handle to the same vault
  if (base::Error err = writer.Commit(tx)) return base::Fail(err);
  return std::move(*binding);
}

}  // namespace

void PrintTo(const localCompanionIdentityRecord&, std::ostream* os) {
  *os << "Companion identity record [redacted]";
}

void wipeLocalCompanionIdentity(localCompanionIdentityRecord& r) {
  wipeField(r.Binding);
  wipeField(r.PrivateKey);
  r = localCompanionIdentityRecord{};
}

const cspvault::RecordID& companionIdentityRecordID() {
  static const cspvault::RecordID id =
      base::crypto::Sha256(base::AsBytes(kCompanionIdentityRecordLabel));
  return id;
}

base::Result<CompanionIdentityMaterial> decodeLocalCompanionIdentity(
    const cspvault::LoadedRecord& loaded) {
  const cspvault::RecordAAD& aad = loaded.AAD;
  if (aad.Purpose.text() != kCompanionIdentityPurpose ||
      aad.SchemaVersion != kCompanionIdentitySchema ||
      aad.RecordGeneration != kCompanionIdentityGeneration || aad.RecordID.size() != 32 ||
      !base::crypto::ConstantTimeEqual(aad.RecordID.view(),
                                       base::ByteView(companionIdentityRecordID())))
    return base::Fail(ErrCompanionIdentityMetadata);

  localCompanionIdentityRecord record;
  if (cspwire::UnmarshalExact(loaded.Plaintext.view(), record) ||
      record.Domain != kCompanionIdentityDomain ||
      record.PrivateKey.size() != base::crypto::kEd25519PrivateKeySize || record.CreatedAtMS == 0 ||
      record.CreatedAtMS > kMaxCreatedAtMS) {
    wipeLocalCompanionIdentity(record);
    return base::Fail(ErrCompanionIdentityRecord);
  }
  CompanionIdentityMaterial material;
  material.PrivateKey = base::SecretBytes(record.PrivateKey.view());
  const std::uint64_t createdAtMS = record.CreatedAtMS;
  base::NullableBytes encodedBinding = std::move(record.Binding);
  wipeLocalCompanionIdentity(record);

  cspidentity::Binding& binding = material.Binding;
  const base::ByteView publicHalf = material.PrivateKey.view().subspan(32);
  if (cspwire::UnmarshalExact(encodedBinding.view(), binding) || binding.Validate() ||
      binding.Kind != cspidentity::kKindCompanion || binding.RegisteredAtMS != createdAtMS ||
      binding.IdentityKey.size() != base::crypto::kEd25519PublicKeySize ||
      !base::crypto::ConstantTimeEqual(binding.IdentityKey.view(), publicHalf))
    return base::Fail(ErrCompanionIdentityKeyBinding);  // the key copy wipes itself
  return material;
}

base::Result<cspidentity::Binding> EnsureCompanionIdentity(
    const cspvault::Store& vault, std::mutex* authority, const cspidentity::Realm& realm,
    cspidentity::PublicID publicID, std::string_view displayName, base::Random* random,
    const CompanionIdentityClock& clock) {
  if (!vault.present() || authority == nullptr) return base::Fail(ErrCompanionIdentityVault);
  std::lock_guard lock(*authority);
  auto loaded = vault.GetChecked(companionIdentityRecordID());
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->has_value())
    return createLocked(vault, realm, publicID, displayName,
                        random != nullptr ? *random : base::SystemRandom(), clock);

  auto material = decodeLocalCompanionIdentity(**loaded);
  if (!material) return base::Fail(ErrCompanionIdentityExpectation);
  material->PrivateKey.Clear();
  const cspidentity::Binding& stored = material->Binding;
  if ((!realm.text().empty() && !sameBytes(realm.text(), stored.Realm.text())) ||
      (publicID.value() != 0 && publicID != stored.PublicID) ||
      (!displayName.empty() && !sameBytes(displayName, stored.DisplayName)))
    return base::Fail(ErrCompanionIdentityExpectation);
  return std::move(material->Binding);
}

base::Result<CompanionIdentityMaterial> companionIdentityMaterial(const cspvault::Store& vault,
                                                                  std::mutex* authority) {
  if (!vault.present() || authority == nullptr) return base::Fail(ErrCompanionIdentityUnavailable);
  std::lock_guard lock(*authority);
  return readMaterialLocked(vault);
}

base::Result<CompanionIdentityMaterial> localCompanionIdentityMaterial(const cspvault::Store& vault,
                                                                       std::mutex* authority) {
  if (!vault.present() || authority == nullptr) return base::Fail(ErrCompanionIdentityVault);
  std::lock_guard lock(*authority);
  return readMaterialLocked(vault);
}

base::Result<cspidentity::Binding> EnsureCompanionRegistered(const base::Context& ctx,
                                                             const cspvault::Store& vault,
                                                             std::mutex* authority,
                                                             PublicIdentityRegistry* registry) {
  if (!vault.present() || authority == nullptr || registry == nullptr)
    return base::Fail(ErrCompanionRegistrationConfiguration);
  auto material = localCompanionIdentityMaterial(vault, authority);
  if (!material) return base::Fail(material.error());
  const base::ByteView key = material->PrivateKey.view();
  const cspidentity::Binding& local = material->Binding;

  // The self-lookup; any failing step means "not known yet".
  auto challenge = registry->Challenge(ctx, local.Realm, kRegistryActionLookup, local.PublicID);
  if (challenge) {
    auto lookup = cspidentity::SignLookup(key, *challenge, local, local);
    if (lookup) {
      auto held = registry->Lookup(ctx, *lookup);
      if (held) {
        if (!held->Equal(local)) return base::Fail(ErrCompanionIdentitySubstitution);
        return local;
      }
    }
  }

  auto registerChallenge =
      registry->Challenge(ctx, local.Realm, kRegistryActionRegister, local.PublicID);
  if (!registerChallenge) return base::Fail(ErrCompanionRegistrationUnavailable);
  auto claim = cspidentity::SignClaim(key, *registerChallenge, local, cspidentity::PublicID());
  if (!claim) return base::Fail(ErrCompanionOwnershipProof);
  auto registered = registry->Commit(ctx, *claim);
  if (!registered || !registered->Equal(local)) return base::Fail(ErrCompanionRegistration);
  return local;
}

}  // namespace cspcompanionrecords
