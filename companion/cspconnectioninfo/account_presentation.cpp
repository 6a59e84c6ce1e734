#include "companion/cspconnectioninfo/account_presentation.h"

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/delegation_bytes.h"
#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/cspconnectioninfo/historical_grant.h"
#include "companion/cspconnectioninfo/presentation_sections.h"
#include "companion/cspconnectioninfo/service_grant.h"

namespace cspconnectioninfo {
namespace {

constexpr std::size_t kMaxSectionBytes = 32768;
constexpr std::size_t kMaxDisplayBytes = 8192;
constexpr std::size_t kMaxCarriedGrantBytes = 8192;

// Both bounds set, lower not before 1970, upper not before lower.
std::optional<std::pair<std::uint64_t, std::uint64_t>> Bounds(base::WallTime lower,
                                                              base::WallTime upper) {
  auto lowerMS = lower.UnixMillis();
  auto upperMS = upper.UnixMillis();
  if (!lowerMS || !upperMS || *lowerMS < 0 || *upperMS < *lowerMS) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(*lowerMS), static_cast<std::uint64_t>(*upperMS)};
}

base::WallTime Seconds(std::uint64_t s) {
  if (s == 0) return {};
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(s) * 1000);
}

bool ContactRules(const presentationDisplay& d) {
  if (!d.ShowContact && (!d.ContactEmail.empty() || !d.Phone.empty())) return false;
  if (d.ExportContact && (!d.ShowContact || (d.ContactEmail.empty() && d.Phone.empty())))
    return false;
  return true;
}

}  // namespace

std::string PresentationCard::String() const { return "Telvora dated card [redacted]"; }
void PrintTo(const PresentationCard& card, std::ostream* os) { *os << card.String(); }
std::ostream& operator<<(std::ostream& os, const PresentationCard& card) {
  return os << card.String();
}

std::string VerifiedAccountPresentation::String() const {
  return "Telvora verified dated presentation [redacted]";
}
void PrintTo(const VerifiedAccountPresentation& presentation, std::ostream* os) {
  *os << presentation.String();
}
std::ostream& operator<<(std::ostream& os, const VerifiedAccountPresentation& presentation) {
  return os << presentation.String();
}

std::pair<PresentationCard, bool> VerifiedAccountPresentation::Card() const {
  if (!cardSupported_ || document_.Compact().empty()) return {PresentationCard{}, false};
  PresentationCard copy = card_;
  if (card_.Avatar) copy.Avatar = card_.Avatar->Clone();
  if (card_.CompanyLogo) copy.CompanyLogo = card_.CompanyLogo->Clone();
  return {std::move(copy), true};
}

VerifiedAccountPresentation::PrincipalNames VerifiedAccountPresentation::Principal() const {
  return {claims_.PrincipalIssuer, claims_.Subject, claims_.InstanceJKT};
}

base::WallTime VerifiedAccountPresentation::IssuedAt() const { return Seconds(claims_.IssuedAtS); }
base::WallTime VerifiedAccountPresentation::ValidUntil() const {
  return Seconds(claims_.ExpiresAtS);
}

base::Error VerifiedAccountPresentation::RequireCurrentBounds(base::WallTime lower,
                                                              base::WallTime upper) const {
  auto bounds = Bounds(lower, upper);
  if (!bounds || document_.Compact().empty() || document_.RequireCurrentAt(bounds->first) ||
      document_.RequireCurrentAt(bounds->second))
    return csppresentation::ErrPresentation;
  return {};
}

base::Result<VerifiedAccountPresentation> VerifyAccountPresentationAt(
    const cspidentity::AccountVerificationPolicy& policy, const csppresentation::Package& package,
    const GrantBootstrap& bootstrap, const std::array<std::uint8_t, 32>& holderKey,
    base::WallTime lower, base::WallTime upper) {
  const auto rejected = base::Fail(csppresentation::ErrPresentation);
  auto bounds = Bounds(lower, upper);
  if (allZero(holderKey) || !bounds) return rejected;
  auto contents = package.UnverifiedContents();
  if (!contents) return rejected;
  auto document = cspidentity::VerifyAccountDocument(
      policy, contents->presentation, kPresentationType, kPresentationAudience, bounds->first);
  if (!document || document->RequireCurrentAt(bounds->second)) return rejected;

  // The claims.
  auto payloadBytes = document->Payload();
  if (!payloadBytes) return rejected;
  const std::string_view payload = base::AsString(*payloadBytes);
  accountPresentationClaims c;
  if (!presentationObject(payload, kMaxSectionBytes, {},
                          {"version", "iss", "aud", "jti", "request_id", "principal_issuer", "sub",
                           "instance_jkt", "context", "holder_public_key", "product_role",
                           "trust_scope", "iat", "nbf", "exp", "card", "permissions"}) ||
      cspwire::DecodeJSONObject(payload, kMaxSectionBytes, c) || c.Version != 1)
    return rejected;
  if (!delegationUUID(c.ID) || !delegationUUID(c.RequestID) || !delegationUUID(c.Subject) ||
      !validGrantPrincipalIssuer(c.PrincipalIssuer) || !base64urlOf(c.Holder, holderKey) ||
      c.IssuedAtS != c.NotBeforeS)
    return rejected;
  auto context = accountContext(c.Context.Text);
  if (!context || (context->first == "private" && context->second != c.Subject)) return rejected;
  const bool privateContext = context->first == "private";

  // Card and permissions, each from its own exact text.
  presentationSection card;
  presentationPermissions permissions;
  if (!presentationObject(c.Card.Text, kMaxSectionBytes, {"avatar", "company_logo"},
                          {"version", "valid_until_s", "display", "avatar", "company_logo",
                           "extensions", "critical"}) ||
      !presentationObject(
          c.Permissions.Text, kMaxSectionBytes, {},
          {"version", "valid_until_s", "controller_service_grant", "extensions", "critical"}) ||
      cspwire::DecodeJSONObject(c.Card.Text, kMaxSectionBytes, card) ||
      cspwire::DecodeJSONObject(c.Permissions.Text, kMaxSectionBytes, permissions))
    return rejected;
  if (card.Version != 1 || permissions.Version != 1 || card.ValidUntilS != c.ExpiresAtS ||
      permissions.Grant.size() > kMaxCarriedGrantBytes)
    return rejected;
  auto cardSupported = presentationExtensions(card.Extensions.Text, card.Critical);
  if (!cardSupported) return rejected;
  auto identity = presentationIdentity(card.Extensions.Text, c.IssuedAtS);
  if (!identity || !presentationExtensions(permissions.Extensions.Text, permissions.Critical))
    return rejected;

  HistoricalController controller{c.PrincipalIssuer, c.Subject,       c.InstanceJKT,
                                  context->first,    context->second, holderKey,
                                  c.ProductRole,     c.TrustScope,    permissions.ValidUntilS};
  auto [accepted, grantError] = VerifyHistoricalControllerForDisplay(
      policy, permissions.Grant, c.IssuedAtS * 1000, bootstrap, controller);
  if (!accepted || grantError) return rejected;

  // The display and the pictures.
  presentationDisplay d;
  if (!presentationObject(card.Display.Text, kMaxDisplayBytes, {},
                          {"name", "company_name", "contact_email", "phone", "show_contact",
                           "export_contact", "email_confirmed"}) ||
      cspwire::DecodeJSONObject(card.Display.Text, kMaxDisplayBytes, d))
    return rejected;
  if (!presentationText(d.Name, 321, true) || !presentationText(d.CompanyName, 140, false) ||
      !presentationText(d.ContactEmail, 254, false) || !presentationText(d.Phone, 60, false) ||
      !ContactRules(d))
    return rejected;
  if (privateContext && (!d.CompanyName.empty() || card.CompanyLogo.Text != "null"))
    return rejected;
  auto avatar = presentationImage(card.Avatar.Text, contents->avatar, "avatar");
  if (!avatar) return rejected;
  auto logo = presentationImage(card.CompanyLogo.Text, contents->companyLogo, "company_logo");
  if (!logo) return rejected;

  VerifiedAccountPresentation out;
  out.controllerGrantHash_ = base::crypto::Sha256(base::AsBytes(permissions.Grant));
  out.document_ = std::move(*document);
  out.contextKind_ = context->first;
  out.contextID_ = context->second;
  out.cardSupported_ = *cardSupported;
  out.card_ = PresentationCard{
      std::move(d.Name), std::move(d.CompanyName), std::move(d.ContactEmail), std::move(d.Phone),
      d.ShowContact,     d.ExportContact,          d.EmailConfirmed,          std::move(*avatar),
      std::move(*logo),  identity->confirmed,      identity->verifiedAt};
  out.claims_ = std::move(c);
  if (out.RequireCurrentBounds(lower, upper)) return rejected;
  return out;
}

base::Result<VerifiedAccountPresentation> VerifyAccountPresentationAt(
    const cspidentity::AccountVerificationPolicy& policy, const csppresentation::Package& package,
    const VerifiedRegistryBootstrapTrust& bootstrap, const std::array<std::uint8_t, 32>& holderKey,
    base::WallTime lower, base::WallTime upper) {
  return VerifyAccountPresentationAt(policy, package, *GrantBootstrapOf(bootstrap), holderKey,
                                     lower, upper);
}

}  // namespace cspconnectioninfo
