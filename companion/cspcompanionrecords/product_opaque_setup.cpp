#include "companion/cspcompanionrecords/product_opaque_setup.h"

#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/profile.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {
namespace {

using OwnerKey = std::pair<std::string, base::Bytes>;  // realm, companion fingerprint

// Wipes a plain byte string when the scope ends (public parts and encoded
// identities carry nothing secret, but no copy of a setup outlives its use).
struct wipeOnExit {
  base::Bytes& bytes;
  ~wipeOnExit() { base::Wipe(bytes); }
};

// A stored setup that passed every check of one entry.
struct checkedSetup {
  cspopaque::LoadedServerSetup loaded;
  base::Bytes publicBytes;  // the re-encoded public part
};

// One stored setup's public part, checked against its entry's id.
base::Result<checkedSetup> checkSetup(base::ByteView plaintext, const cspvault::RecordID& entryID) {
  auto loaded = cspopaque::LoadServerSetupPublic(plaintext);
  if (!loaded) return base::Fail(ErrProductOpaqueSetupRejected);
  auto publicBytes = cspwire::Marshal(loaded->Public);
  if (!publicBytes) return base::Fail(ErrProductOpaqueSetupRejected);
  checkedSetup out{std::move(*loaded), std::move(*publicBytes)};
  const cspopaque::ServerSetupPublic& pub = out.loaded.Public;
  const cspvault::RecordID derived = productOpaqueSetupRecordID(out.loaded.ID);
  cspopaque::ServerIdentity identity;
  const bool valid =
      !base::crypto::IsAllZero(base::ByteView(out.loaded.ID)) &&
      base::crypto::ConstantTimeEqual(base::ByteView(derived), base::ByteView(entryID)) &&
      pub.Generation != 0 && !cspwire::UnmarshalExact(pub.ServerIdentity.view(), identity) &&
      identity.Domain == cspopaque::kServerIdentityDomain && identity.Realm == pub.Realm &&
      identity.Fingerprint.size() == pub.CompanionFingerprint.size() &&
      base::crypto::ConstantTimeEqual(identity.Fingerprint.view(), pub.CompanionFingerprint.view());
  if (!valid) {
    base::Wipe(out.publicBytes);
    return base::Fail(ErrProductOpaqueSetupRejected);
  }
  return out;
}

// The manifest walk; `best` holds the newest setup of `binding` so far.
base::Error walkSetups(const cspvault::Store& vault, const cspidentity::Binding& binding,
                       cspopaque::ServerSetup& best, std::uint64_t& bestGeneration) {
  std::map<OwnerKey, std::set<std::uint64_t>> seen;
  const cspvault::ManifestPlaintext manifest = vault.Manifest();
  if (!manifest.Entries) return base::Error();
  for (const cspvault::ManifestEntry& entry : *manifest.Entries) {
    if (entry.Purpose.text() != kProductOpaqueSetupPurpose) continue;
    if (entry.RecordID.size() != 32 || entry.SchemaVersion != kProductOpaqueSetupSchema)
      return ErrProductOpaqueSetupNamespace;
    cspvault::RecordID id{};
    std::copy(entry.RecordID.begin(), entry.RecordID.end(), id.begin());
    auto read = vault.GetChecked(id);
    if (!read || !read->has_value()) return ErrProductOpaqueSetupUnavailable;
    cspvault::LoadedRecord& record = **read;
    if (record.AAD.Purpose.text() != kProductOpaqueSetupPurpose ||
        record.AAD.SchemaVersion != kProductOpaqueSetupSchema ||
        record.AAD.RecordID.view().size() != 32 ||
        !base::crypto::ConstantTimeEqual(record.AAD.RecordID.view(), entry.RecordID.view()))
      return ErrProductOpaqueSetupUnavailable;

    auto checked = checkSetup(record.Plaintext.view(), id);
    if (!checked) return checked.error();
    wipeOnExit wipePublic{checked->publicBytes};
    const cspopaque::ServerSetupPublic& pub = checked->loaded.Public;
    OwnerKey owner{pub.Realm,
                   base::Bytes(pub.CompanionFingerprint.begin(), pub.CompanionFingerprint.end())};
    if (!seen[owner].insert(pub.Generation).second) return ErrProductOpaqueSetupRejected;

    const bool ours = pub.Realm == binding.Realm.text() &&
                      pub.CompanionFingerprint.size() == binding.Fingerprint.size() &&
                      base::crypto::ConstantTimeEqual(pub.CompanionFingerprint.view(),
                                                      binding.Fingerprint.view());
    if (!ours || pub.Generation <= bestGeneration) continue;
    clearProductServerSetup(&best);
    best.PublicBytes = checked->publicBytes;  // the local copy is wiped on exit
    best.SecretBytes = std::move(record.Plaintext);
    best.ID = checked->loaded.ID;
    bestGeneration = pub.Generation;
  }
  return base::Error();
}

}  // namespace

cspvault::RecordID productOpaqueSetupRecordID(const cspopaque::SetupID& setupID) {
  constexpr std::size_t kSize = kProductOpaqueSetupIDLabel.size() + 1 + 8 + 32;
  std::array<std::uint8_t, kSize> input{};
  std::copy(kProductOpaqueSetupIDLabel.begin(), kProductOpaqueSetupIDLabel.end(), input.begin());
  std::size_t at = kProductOpaqueSetupIDLabel.size() + 1;
  input[at + 7] = 32;  // the length, big-endian
  at += 8;
  std::copy(setupID.begin(), setupID.end(), input.begin() + at);
  return base::crypto::Sha256(base::ByteView(input));
}

base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
    const cspvault::Store& vault, const cspidentity::Binding& binding, base::Random& random) {
  if (!vault.present() || binding.Validate() || binding.Kind != cspidentity::kKindCompanion)
    return base::Fail(ErrProductOpaqueSetupUnavailable);
  auto identity = cspopaque::EncodeServerIdentity(binding.Realm.text(), binding.Fingerprint.view());
  if (!identity) return base::Fail(ErrProductOpaqueIdentityUnavailable);
  wipeOnExit wipeIdentity{*identity};

  cspopaque::ServerSetup best;
  std::uint64_t bestGeneration = 0;
  if (base::Error err = walkSetups(vault, binding, best, bestGeneration)) {
    clearProductServerSetup(&best);
    return base::Fail(err);
  }
  if (bestGeneration != 0) return best;
  auto fresh = cspopaque::GenerateServerSetup(binding.Realm.text(), binding.Fingerprint.view(),
                                              *identity, 1, random);
  if (!fresh) return base::Fail(ErrProductOpaqueSetupCreation);
  return std::move(*fresh);
}

void clearProductServerSetup(cspopaque::ServerSetup* setup) {
  if (setup == nullptr) return;
  base::Wipe(setup->PublicBytes);
  base::Wipe(setup->SecretBytes.mutable_view());
  setup->SecretBytes.Clear();
  setup->PublicBytes = base::Bytes();
  setup->ID.fill(0);
}

}  // namespace cspcompanionrecords
