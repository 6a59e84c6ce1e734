#include "companion/cspconnectioninfo/trust_scope.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {
namespace {

struct ScopeDescription {
  std::string Label;
  std::string Mode;
  std::string Audience;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using D = ScopeDescription;
    return cspwire::CborRecord(Field<&D::Label>(1), Field<&D::Mode>(2), Field<&D::Audience>(3));
  }
};

}  // namespace

bool RegistryTrustScope::Valid() const {
  return !base::crypto::IsAllZero(id_) && !cspidentity::Realm(audience_).Validate();
}

bool RegistryTrustScope::MatchesAudience(std::string_view audience) const {
  return Valid() && audience_ == audience;
}

bool RegistryTrustScope::Equal(const RegistryTrustScope& other) const {
  const bool ids = base::crypto::ConstantTimeEqual(id_, other.id_);
  return ids && Valid() && other.Valid() && audience_ == other.audience_;
}

RegistryTrustScope manufacturerRegistryScope(std::string_view audience) {
  if (cspidentity::Realm(std::string(audience)).Validate()) return {};
  auto encoded = cspwire::Marshal(ScopeDescription{std::string(kRegistryTrustScopeLabel),
                                                   std::string(kScopeModeManufacturer),
                                                   std::string(audience)});
  if (!encoded) return {};
  return RegistryTrustScope::FromDerivation(base::crypto::Sha256(*encoded), std::string(audience));
}

base::Result<base::Bytes> CustomerRuntimeScopeRecord::Encode() const {
  cspwire::CborWriter w;
  w.Head(4, 6);
  w.Text(kCustomerRuntimeRegistryLabel);
  w.Text(Mode);
  w.ByteString(ScopeID);
  if (RegistrationID)
    w.Text(*RegistrationID);
  else
    w.Null();
  w.Text(RegistryRealm);
  w.ByteString(PreferredKeyID);
  if (w.failed()) return base::Fail(w.error());
  return std::move(w.bytes());
}

base::Result<std::array<std::uint8_t, 32>> customerRuntimeScopeDigest(
    const RegistryTrustScope& scope, std::optional<std::string> registrationID,
    std::string_view realm, base::ByteView preferredKeyID) {
  auto [scopeID, scopeValid] = scope.ID();
  if (!scopeValid || preferredKeyID.size() != 32 ||
      cspidentity::Realm(std::string(realm)).Validate())
    return base::Fail(cspidentity::ErrAccountAuthority);
  CustomerRuntimeScopeRecord record;
  record.Mode = std::string(registrationID ? kScopeModeAccountDelegated : kScopeModeManufacturer);
  record.RegistrationID = std::move(registrationID);
  record.ScopeID = scopeID;
  record.RegistryRealm = std::string(realm);
  std::copy(preferredKeyID.begin(), preferredKeyID.end(), record.PreferredKeyID.begin());
  auto encoded = record.Encode();
  if (!encoded) return base::Fail(encoded.error());
  return base::crypto::Sha256(*encoded);
}

}  // namespace cspconnectioninfo
