#include "companion/e2ee/offer.h"

#include <set>

#include "base/encoding.h"
#include "companion/cspwire/json_writer.h"
#include "companion/e2ee/category.h"

namespace e2ee {
namespace {

constexpr std::size_t kServerNonceSize = 32;

bool bounded(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max;
}

}  // namespace

std::string MarshalOffer(const Offer& offer) {
  std::string out;
  cspwire::JSONWriter w(out);
  writeOffer(w, offer);
  return out;
}

void writeOffer(cspwire::JSONWriter& w, const Offer& o) {
  w.BeginObject();
  w.Key("version");
  w.Int(o.Version);
  w.Key("profile");
  w.String(o.Profile);
  w.Key("suite");
  w.String(o.Suite);
  w.Key("session_id");
  w.String(o.SessionID);
  w.Key("credential_id");
  w.String(o.CredentialID);
  w.Key("password_generation");
  w.Uint(o.PasswordGeneration);
  w.Key("native_sequence_base");
  w.Uint(o.NativeSequenceBase);
  w.Key("server_nonce");
  w.String(o.ServerNonce);
  w.Key("companion_key_id");
  w.String(o.CompanionKeyID);
  w.Key("capability_categories");
  w.StringArray(o.CapabilityCategories);
  if (!o.ProductRelease.empty()) {
    w.Key("product_release");
    w.String(o.ProductRelease);
  }
  w.Key("expires_at_unix_ms");
  w.Int(o.ExpiresAtUnixMS);
  if (o.SessionLifetimeMS != 0) {
    w.Key("session_lifetime_ms");
    w.Int(o.SessionLifetimeMS);
  }
  w.Key("endpoint_type");
  w.String(o.Binding.EndpointType);
  w.Key("endpoint_id");
  w.String(o.Binding.EndpointID);
  w.Key("locator");
  w.String(o.Binding.Locator);
  w.Key("relay_realm_digest");
  w.String(o.Binding.RelayRealmDigest);
  w.Key("route_binding");
  w.String(o.Binding.RouteBinding);
  w.EndObject();
}

base::Result<Offer> NewOffer(std::string_view sessionID, std::string_view companionKeyID,
                             base::ByteView credentialID, std::uint64_t passwordGeneration,
                             std::int64_t expiresAtUnixMS, const OfferBinding& binding,
                             const std::vector<std::string>& categories, base::Random& random) {
  if (!validOfferBinding(binding) || companionKeyID != binding.EndpointID ||
      !bounded(sessionID, 1, 128) || !bounded(companionKeyID, 1, 128) || credentialID.size() < 16 ||
      credentialID.size() > 128 || passwordGeneration == 0 || expiresAtUnixMS <= 0 ||
      categories.empty())
    return base::Fail(ErrBoundedOffer);
  std::set<std::string_view> seen;
  for (const std::string& category : categories)
    if (!validCategory(category) || !seen.insert(category).second)
      return base::Fail(ErrOfferCategory);
  base::Bytes nonce = random.Draw(kServerNonceSize);

  Offer offer;
  offer.Version = 1;
  offer.Profile = std::string(kOfferProfileV1);
  offer.Suite = std::string(kOfferSuiteV1);
  offer.SessionID = std::string(sessionID);
  offer.CredentialID = base::EncodeBase64url(credentialID);
  offer.PasswordGeneration = passwordGeneration;
  offer.NativeSequenceBase = 0;
  offer.ServerNonce = base::EncodeBase64url(nonce);
  offer.CompanionKeyID = std::string(companionKeyID);
  offer.CapabilityCategories = categories;
  offer.ExpiresAtUnixMS = expiresAtUnixMS;
  offer.Binding = binding;
  return offer;
}

base::Result<Offer> NewRelativeOfferForDuration(
    std::string_view sessionID, std::string_view companionKeyID, base::ByteView credentialID,
    std::uint64_t passwordGeneration, base::Duration admissionLifetime, const OfferBinding& binding,
    const std::vector<std::string>& categories, base::Duration sessionLifetime,
    base::Random& random) {
  auto clock = continuous::NewSystemClock();
  if (!clock) return base::Fail(clock.error());
  return newRelativeOffer(sessionID, companionKeyID, credentialID, passwordGeneration,
                          admissionLifetime, binding, categories, sessionLifetime, random,
                          std::move(*clock), base::SystemWallClock());
}

base::Result<Offer> newRelativeOffer(std::string_view sessionID, std::string_view companionKeyID,
                                     base::ByteView credentialID, std::uint64_t passwordGeneration,
                                     base::Duration admissionLifetime, const OfferBinding& binding,
                                     const std::vector<std::string>& categories,
                                     base::Duration sessionLifetime, base::Random& random,
                                     std::shared_ptr<continuous::Clock> limitClock,
                                     base::WallClock& wallClock) {
  using std::chrono::milliseconds;
  if (sessionLifetime < milliseconds(1) || sessionLifetime > milliseconds(kMaxSessionLifetimeMS) ||
      sessionLifetime % milliseconds(1) != base::Duration::zero() ||
      admissionLifetime <= base::Duration::zero())
    return base::Fail(ErrRelativeLifetime);
  auto limit = cspcontinuous::newLimit(std::move(limitClock), admissionLifetime);
  if (!limit) return base::Fail(limit.error());
  auto now = wallClock.Now().UnixMillis();
  if (!now) return base::Fail(now.error());
  const std::int64_t expiresAt = base::SaturatingAdd(
      *now, std::chrono::duration_cast<milliseconds>(admissionLifetime).count());
  auto offer = NewOffer(sessionID, companionKeyID, credentialID, passwordGeneration, expiresAt,
                        binding, categories, random);
  if (!offer) return base::Fail(offer.error());
  offer->Version = 2;
  offer->Profile = std::string(kOfferProfileV2);
  offer->Suite = std::string(kOfferSuiteV2);
  offer->SessionLifetimeMS = std::chrono::duration_cast<milliseconds>(sessionLifetime).count();
  offer->admissionLimit = std::move(*limit);
  return offer;
}

bool serverAdmissionCurrent(const Offer& offer, base::WallClock& wallClock) {
  if (offer.Version == 2) return offer.admissionLimit && offer.admissionLimit->RemainingChecked();
  auto now = wallClock.Now().UnixMillis();
  return now && *now < offer.ExpiresAtUnixMS;
}

base::Duration RelativeAdmissionRemaining(const Offer& offer) {
  if (offer.Version != 2 || !offer.admissionLimit) return base::Duration::zero();
  return offer.admissionLimit->Remaining();
}

base::Result<base::CancelableContext> RelativeAdmissionContext(const Offer& offer,
                                                               const base::Context& parent) {
  if (offer.Version != 2 || !offer.admissionLimit) return base::Fail(ErrRelativeAdmission);
  return offer.admissionLimit->Context(parent);
}

}  // namespace e2ee
