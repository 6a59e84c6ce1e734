// The controller's account card as the local person is shown it, and the
// notice that carries it with a connection label.
//
// `PresentationCard` members, in JSON order (times are RFC 3339 texts):
//   "name"                 card text, 1 to 321 bytes
//   "company"              card text, 0 to 140 bytes
//   "contact_email"        card text, 0 to 254 bytes
//   "phone"                card text, 0 to 60 bytes
//   "email_confirmed"      the account service confirmed the e-mail address
//   "issued_at"            non-zero, calendar year at least 2000
//   "valid_until"          year at most 9999, later than issued_at, at most
//                          31 days (2 678 400 s) after it
//   "avatar_png"           when present: a card image (padded base64)
//   "company_logo_png"     when present: a card image; only with a company
//   "identity_verified_at" when present: positive Unix seconds, not later
//                          than issued_at
// Card text is valid UTF-8 without Latin-1 control characters (U+0000 to
// U+001F, U+007F to U+009F), format characters (Cf), line separators (Zl) or
// paragraph separators (Zp); categories come from ICU. A card image is 1 to
// 71 680 bytes of PNG whose header gives 1 to 128 pixels each way and which
// decodes completely (rasterimage, given the card's byte bound). An absent
// card is valid wherever a card is optional.
//
// Times have millisecond resolution (base::WallTime); a text with finer
// digits is read to the millisecond below.
//
// A card prints only as "Telvora local dated card [redacted]" and a notice
// as "Telvora local profile notice [redacted]": through operator<<, PrintTo
// (also of an optional card or a pointer to one) and fmt
// (presentation_card_format.h, which also covers an optional card; fmt
// refuses pointers to cards outright), so logs never carry a card's contents.
//
// Every failure is ErrDialogDataRejected. Plain values; no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/internal/rasterimage/raster_image.h"

namespace csplocalaccess {

// Every failure of a request, response, card, notice or dialog run.
inline const base::FixedError ErrDialogDataRejected{"local consent dialog data rejected"};

inline constexpr std::size_t kMaxCardNameBytes = 321;
inline constexpr std::size_t kMaxCardCompanyBytes = 140;
inline constexpr std::size_t kMaxCardContactEmailBytes = 254;
inline constexpr std::size_t kMaxCardPhoneBytes = 60;
inline constexpr std::size_t kMaxCardImageBytes = 71680;
inline constexpr std::uint32_t kMaxCardImageSide = 128;
inline constexpr std::int64_t kMaxCardLifetimeSeconds = 2678400;

// The decoded images of a valid card; each absent when the card has none.
struct CardImages {
  std::optional<rasterimage::Image> Avatar;
  std::optional<rasterimage::Image> CompanyLogo;
};

struct PresentationCard {
  std::string Name;
  std::string Company;
  std::string ContactEmail;
  std::string Phone;
  bool EmailConfirmed = false;
  base::WallTime IssuedAt;
  base::WallTime ValidUntil;
  std::optional<base::Bytes> AvatarPNG;  // absent and empty differ
  std::optional<base::Bytes> CompanyLogoPNG;
  std::optional<base::WallTime> IdentityVerifiedAt;

  // No error when every rule above holds; ErrDialogDataRejected otherwise.
  base::Error Validate() const;
  // A deep copy: new image byte arrays (absent stays absent) and a new
  // verification time.
  PresentationCard Clone() const;
  // Validates the card, then decodes each present image.
  base::Result<CardImages> Images() const;

  // Always "Telvora local dated card [redacted]".
  std::string String() const;

  friend bool operator==(const PresentationCard&, const PresentationCard&) = default;
};

// The same operations for an optional card: absent is valid, clones to
// absent and has no images.
base::Error Validate(const std::optional<PresentationCard>& card);
std::optional<PresentationCard> Clone(const std::optional<PresentationCard>& card);
base::Result<CardImages> Images(const std::optional<PresentationCard>& card);

// A deep copy of `card` when it is present and valid, `at` is not the zero
// time, IssuedAt <= at and at < ValidUntil; otherwise none.
std::optional<PresentationCard> presentationCardAt(const std::optional<PresentationCard>& card,
                                                   base::WallTime at);

// JSON {"version": 1, "connection_label": label, "card": card or null}; the
// card is always written.
struct PresentationNotice {
  std::uint64_t Version = 0;
  std::string ConnectionLabel;
  std::optional<PresentationCard> Card;

  // Version 1, a label of the connection label form, the card valid or
  // absent. ErrDialogDataRejected otherwise.
  base::Error Validate() const;

  // Always "Telvora local profile notice [redacted]".
  std::string String() const;

  friend bool operator==(const PresentationNotice&, const PresentationNotice&) = default;
};

// The card's JSON object and a notice's, compact, members in the orders
// above, absent optional members left out (the notice's card as null).
std::string CardJSON(const PresentationCard& card);
std::string NoticeJSON(const PresentationNotice& notice);

// Strict reading (as for dialog data, dialog.h) of a notice, then Validate.
base::Result<PresentationNotice> DecodePresentationNotice(std::string_view data);

void PrintTo(const PresentationCard& card, std::ostream* os);
void PrintTo(const std::optional<PresentationCard>& card, std::ostream* os);
void PrintTo(const PresentationCard* card, std::ostream* os);
void PrintTo(const PresentationNotice& notice, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const PresentationCard& card);
std::ostream& operator<<(std::ostream& os, const PresentationNotice& notice);

}  // namespace csplocalaccess
