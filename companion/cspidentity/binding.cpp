#include "companion/cspidentity/binding.h"

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "companion/cspwire/fields.h"
#include "companion/cspwire/join.h"

namespace cspidentity {
namespace {

constexpr std::size_t kKeySize = 32;

}  // namespace

base::Error Binding::Validate() const {
  if (Domain != kBindingDomain || Realm.Validate() || !validKind(Kind) || PublicID.Validate() ||
      !validIdentityText(DisplayName, 1, kMaxIdentityTextBytes) || IdentityKey.size() != kKeySize ||
      Fingerprint.size() != kKeySize || Generation == 0 ||
      RegisteredAtMS > cspwire::kMaxProtocolTime)
    return ErrBinding;
  if (!cspwire::JoinFingerprintMatches(IdentityKey, Fingerprint)) return ErrBindingFingerprint;
  return {};
}

bool Binding::Equal(const Binding& other) const {
  // Both constant-time comparisons always run, whatever the other fields say.
  const bool keys = base::crypto::ConstantTimeEqual(IdentityKey, other.IdentityKey);
  const bool fingerprints = base::crypto::ConstantTimeEqual(Fingerprint, other.Fingerprint);
  const bool rest = Domain == other.Domain && Realm == other.Realm && Kind == other.Kind &&
                    PublicID == other.PublicID && DisplayName == other.DisplayName &&
                    Generation == other.Generation && RegisteredAtMS == other.RegisteredAtMS;
  return keys && fingerprints && rest;
}

bool ValidAgentCompanionPair(const Binding& agent, const Binding& companion) {
  return !agent.Validate() && !companion.Validate() && agent.Kind == kKindAgent &&
         companion.Kind == kKindCompanion && agent.Realm == companion.Realm;
}

bool ConsistentPrivateKey(base::ByteView privateKey) {
  if (privateKey.size() != base::crypto::kEd25519PrivateKeySize) return false;
  auto derived = base::crypto::Ed25519FromSeed(privateKey.first(base::crypto::kEd25519SeedSize));
  return derived && base::crypto::ConstantTimeEqual(
                        derived->publicKey, privateKey.subspan(base::crypto::kEd25519SeedSize));
}

bool Binding::MatchesPrivateKey(base::ByteView privateKey) const {
  return ConsistentPrivateKey(privateKey) && IdentityKey.size() == kKeySize &&
         base::crypto::ConstantTimeEqual(privateKey.subspan(base::crypto::kEd25519SeedSize),
                                         IdentityKey.view());
}

std::string Binding::FingerprintText() const { return base::EncodeBase32(Fingerprint); }

void PrintTo(const Binding& binding, std::ostream* os) {
  *os << "Binding{" << binding.Realm.text() << " " << binding.Kind << " " << binding.PublicID.Wire()
      << " \"" << binding.DisplayName << "\" " << base::ToHex(binding.IdentityKey) << " gen "
      << binding.Generation << " at " << binding.RegisteredAtMS << "}";
}

base::Result<Binding> NewBinding(const Realm& realm, std::string_view kind, PublicID publicID,
                                 std::string_view displayName, std::uint64_t generation,
                                 base::ByteView identityKey, base::WallTime registeredAt) {
  auto fingerprint = cspwire::JoinFingerprint(identityKey);
  if (!fingerprint) return base::Fail(ErrBinding);
  auto ms = registeredAt.UnixMillis();
  if (!ms) return base::Fail(ErrBinding);
  Binding b;
  b.Domain = std::string(kBindingDomain);
  b.Realm = realm;
  b.Kind = std::string(kind);
  b.PublicID = publicID;
  b.DisplayName = std::string(displayName);
  b.IdentityKey = base::NullableBytes(identityKey);
  b.Fingerprint = base::NullableBytes(base::ByteView(*fingerprint));
  b.Generation = generation;
  // Before the epoch the cast lands above 2^63 - 1, which Validate refuses.
  b.RegisteredAtMS = static_cast<std::uint64_t>(*ms);
  if (base::Error err = b.Validate()) return base::Fail(err);
  return b;
}

}  // namespace cspidentity
