#include "companion/cspcompanionrecords/product_consent.h"

#include <algorithm>
#include <chrono>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_failure.h"

namespace cspcompanionrecords {

namespace {

constexpr std::string_view kEndpointIdentityLabel = "QS Companion Application endpoint v1";

bool allZero(const std::array<std::uint8_t, 32>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

bool unsetOrEqual(const std::array<std::uint8_t, 32>& have,
                  const std::array<std::uint8_t, 32>& want) {
  return allZero(have) ||
         base::crypto::ConstantTimeEqual(base::ByteView(have), base::ByteView(want));
}

}  // namespace

std::string productCompanionEndpointLabel(const cspidentity::Binding& companion) {
  return "companion:" + companion.PublicID.Wire();
}

std::array<std::uint8_t, 32> productCompanionEndpointIdentity(std::string_view label) {
  const std::uint8_t zero = 0;
  return base::crypto::Sha256(
      {base::AsBytes(kEndpointIdentityLabel), base::ByteView(&zero, 1), base::AsBytes(label)});
}

base::Result<ProductCompanionConsent> productConsentForCompanion(
    const cspsupervisor::ConsentRequest& base, const cspidentity::Binding& companion) {
  if (companion.Validate() || companion.Kind != "companion")
    return base::Fail(ErrProductConsentTargetUnavailable);
  ProductCompanionConsent out;
  out.EndpointID = productCompanionEndpointLabel(companion);
  const auto endpoint = productCompanionEndpointIdentity(out.EndpointID);
  std::array<std::uint8_t, 32> identity{};
  std::copy_n(companion.Fingerprint.view().begin(), identity.size(), identity.begin());

  if (!unsetOrEqual(base.EndpointIdentity, endpoint) ||
      !unsetOrEqual(base.CompanionIdentity, identity) ||
      (base.CompanionPublicID.value() != 0 && base.CompanionPublicID != companion.PublicID) ||
      (!base.CompanionName.empty() && base.CompanionName != companion.DisplayName) ||
      (!base.Realm.text().empty() && !(base.Realm == companion.Realm)))
    return base::Fail(ErrProductConsentTargetRejected);

  // Every list and the grant are values here, so the copy is a deep one.
  out.Consent = base;
  out.Consent.EndpointIdentity = endpoint;
  out.Consent.CompanionIdentity = identity;
  out.Consent.CompanionPublicID = companion.PublicID;
  out.Consent.CompanionName = companion.DisplayName;
  out.Consent.Realm = companion.Realm;
  if (!cspsupervisor::EffectiveGrantDigest(out.Consent.CanonicalGrant))
    return base::Fail(ErrProductConsentGrantRejected);
  return out;
}

base::Error productInvitationClassifyFailure(std::uint64_t expiresAtMS, base::WallTime at,
                                             const base::Error& atErr, const base::Error& failure) {
  auto remaining = productInvitationRemaining(expiresAtMS, at, atErr);
  if (!remaining) return remaining.error();
  if (*remaining > std::chrono::seconds(1)) return failure;
  return ErrProductInvitationExpired;
}

}  // namespace cspcompanionrecords
