#include "companion/csplocalaccess/presentation_card.h"

#include <utility>

#include "companion/csplocalaccess/card_internal.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/time_text_internal.h"

namespace csplocalaccess {
namespace {

constexpr std::string_view kCardText = "Telvora local dated card [redacted]";
constexpr std::string_view kNoticeText = "Telvora local profile notice [redacted]";

std::optional<base::Bytes> copyBytes(const std::optional<base::Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return base::Bytes(bytes->begin(), bytes->end());
}

bool validCard(const PresentationCard& c) {
  using internal::CardText;
  if (!CardText(c.Name, 1, kMaxCardNameBytes) || !CardText(c.Company, 0, kMaxCardCompanyBytes) ||
      !CardText(c.ContactEmail, 0, kMaxCardContactEmailBytes) ||
      !CardText(c.Phone, 0, kMaxCardPhoneBytes))
    return false;
  if (c.IssuedAt.IsZero() || internal::YearOf(c.IssuedAt) < 2000) return false;
  if (c.ValidUntil.IsZero() || internal::YearOf(c.ValidUntil) > 9999 ||
      !(c.ValidUntil > c.IssuedAt))
    return false;
  const auto lifetime = c.ValidUntil.Since(c.IssuedAt);
  if (!lifetime || *lifetime > std::chrono::seconds(kMaxCardLifetimeSeconds)) return false;
  if (c.CompanyLogoPNG && c.Company.empty()) return false;
  if (c.IdentityVerifiedAt) {
    const auto ms = c.IdentityVerifiedAt->UnixMillis();
    // Positive whole Unix seconds, as the account service counts them.
    if (!ms || *ms < 1000 || !(*c.IdentityVerifiedAt <= c.IssuedAt)) return false;
  }
  if (c.AvatarPNG && !internal::CardImage(*c.AvatarPNG)) return false;
  if (c.CompanyLogoPNG && !internal::CardImage(*c.CompanyLogoPNG)) return false;
  return true;
}

}  // namespace

base::Error PresentationCard::Validate() const {
  return validCard(*this) ? base::Error() : ErrDialogDataRejected;
}

PresentationCard PresentationCard::Clone() const {
  PresentationCard copy;
  copy.Name = Name;
  copy.Company = Company;
  copy.ContactEmail = ContactEmail;
  copy.Phone = Phone;
  copy.EmailConfirmed = EmailConfirmed;
  copy.IssuedAt = IssuedAt;
  copy.ValidUntil = ValidUntil;
  copy.AvatarPNG = copyBytes(AvatarPNG);
  copy.CompanyLogoPNG = copyBytes(CompanyLogoPNG);
  if (IdentityVerifiedAt) copy.IdentityVerifiedAt.emplace(*IdentityVerifiedAt);
  return copy;
}

base::Result<CardImages> PresentationCard::Images() const {
  if (!validCard(*this)) return base::Fail(ErrDialogDataRejected);
  CardImages images;
  for (auto [png, image] :
       {std::pair{&AvatarPNG, &images.Avatar}, std::pair{&CompanyLogoPNG, &images.CompanyLogo}}) {
    if (!*png) continue;
    auto decoded = rasterimage::DecodePNG(**png, kMaxCardImageBytes);
    if (!decoded) return base::Fail(ErrDialogDataRejected);
    *image = std::move(*decoded);
  }
  return images;
}

std::string PresentationCard::String() const { return std::string(kCardText); }

base::Error Validate(const std::optional<PresentationCard>& card) {
  return card ? card->Validate() : base::Error();
}

std::optional<PresentationCard> Clone(const std::optional<PresentationCard>& card) {
  if (!card) return std::nullopt;
  return card->Clone();
}

base::Result<CardImages> Images(const std::optional<PresentationCard>& card) {
  if (!card) return CardImages{};
  return card->Images();
}

std::optional<PresentationCard> presentationCardAt(const std::optional<PresentationCard>& card,
                                                   base::WallTime at) {
  if (!card || at.IsZero() || card->Validate()) return std::nullopt;
  if (at < card->IssuedAt || !(at < card->ValidUntil)) return std::nullopt;
  return card->Clone();
}

base::Error PresentationNotice::Validate() const {
  if (Version != 1 || !ValidConnectionLabel(ConnectionLabel) || csplocalaccess::Validate(Card))
    return ErrDialogDataRejected;
  return {};
}

std::string PresentationNotice::String() const { return std::string(kNoticeText); }

void PrintTo(const PresentationCard&, std::ostream* os) { *os << kCardText; }
void PrintTo(const std::optional<PresentationCard>& card, std::ostream* os) {
  *os << (card ? kCardText : std::string_view("(no card)"));
}
void PrintTo(const PresentationCard* card, std::ostream* os) {
  *os << (card ? kCardText : std::string_view("(no card)"));
}
void PrintTo(const PresentationNotice&, std::ostream* os) { *os << kNoticeText; }
std::ostream& operator<<(std::ostream& os, const PresentationCard&) { return os << kCardText; }
std::ostream& operator<<(std::ostream& os, const PresentationNotice&) { return os << kNoticeText; }

}  // namespace csplocalaccess
