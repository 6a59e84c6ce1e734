#include "companion/cmd/qs-companion/mobilelane/consent_prompts.h"

namespace mobilelane {

namespace {

cspwormhole::Time laneTime(base::WallTime t) {
  if (t.IsZero()) return cspwormhole::Time();
  auto nanos = t.UnixNanos();
  return nanos ? cspwormhole::Time::FromUnixNanos(*nanos) : cspwormhole::Time();
}

base::WallTime localTime(cspwormhole::Time t) {
  if (t.IsZero()) return base::WallTime();
  return base::WallTime::FromUnixNanosFloor(t.UnixNanos());
}

}  // namespace

MobilePresentationCard MobileCard(const csplocalaccess::PresentationCard& card) {
  MobilePresentationCard out;
  out.Name = card.Name;
  out.Company = card.Company;
  out.ContactEmail = card.ContactEmail;
  out.Phone = card.Phone;
  out.EmailConfirmed = card.EmailConfirmed;
  out.IssuedAt = laneTime(card.IssuedAt);
  out.ValidUntil = laneTime(card.ValidUntil);
  if (card.AvatarPNG) out.AvatarPNG = *card.AvatarPNG;
  if (card.CompanyLogoPNG) out.CompanyLogoPNG = *card.CompanyLogoPNG;
  if (card.IdentityVerifiedAt) out.IdentityVerifiedAt = laneTime(*card.IdentityVerifiedAt);
  return out;
}

csplocalaccess::PresentationCard LocalCard(const MobilePresentationCard& card) {
  csplocalaccess::PresentationCard out;
  out.Name = card.Name;
  out.Company = card.Company;
  out.ContactEmail = card.ContactEmail;
  out.Phone = card.Phone;
  out.EmailConfirmed = card.EmailConfirmed;
  out.IssuedAt = localTime(card.IssuedAt);
  out.ValidUntil = localTime(card.ValidUntil);
  if (!card.AvatarPNG.empty()) out.AvatarPNG = card.AvatarPNG;
  if (!card.CompanyLogoPNG.empty()) out.CompanyLogoPNG = card.CompanyLogoPNG;
  if (!card.IdentityVerifiedAt.IsZero())
    out.IdentityVerifiedAt = localTime(card.IdentityVerifiedAt);
  return out;
}

bool ValidMobileCard(const MobilePresentationCard& card) { return !LocalCard(card).Validate(); }

}  // namespace mobilelane
