// Account presentations: the account service's signed statement about the
// user behind a controller, and the card the companion shows the local person.
//
// A presentation is an account document of type "telvora-presentation+jwt"
// (audience "telvora.presentation.v1") with exactly 17 claims, bound to one
// holder key (the controller's Ed25519 public key) and carried in a
// presentation package with the raw bytes of an optional avatar and company
// logo. VerifyAccountPresentationAt checks everything at once: the document,
// the account context, the card (display texts, pictures, extensions, the
// identity-verification mark), the permissions and, through the historical
// controller check, the service grant under which the controller made its
// rendezvous, as it stood when the presentation was issued.
//
// Every JSON section is re-read from its exact text under its own bound (32768
// for claims, card and permissions, 8192 for the display and the grant, 2048
// for extensions and image descriptors, 512 for the context, 256 for the
// identity mark); extension values nest at most 4 levels; pictures are PNG of
// at most 128 x 128 pixels and 65536 bytes, their header compared with the
// descriptor before the full decode.
//
// Every refusal is the one error csppresentation::ErrPresentation ("Telvora
// presentation rejected"), with an empty result. A section that lists critical
// extensions is accepted; for the card, Card then answers false.
//
// The values here are immutable and safe to read from several tasks. They
// print only fixed descriptions ending in "[redacted]", also through
// GoogleTest (PrintTo) and fmt (account_presentation_format.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspidentity/account_document.h"
#include "companion/csppresentation/package.h"
#include "companion/cspwire/json.h"
#include "companion/internal/rasterimage/raster_image.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kPresentationType = "telvora-presentation+jwt";
inline constexpr std::string_view kPresentationAudience = "telvora.presentation.v1";

// The card shown to the local person: connection information about the
// controller's user. A plain value.
struct PresentationCard {
  std::string Name;
  std::string CompanyName;   // possibly empty
  std::string ContactEmail;  // possibly empty
  std::string Phone;         // possibly empty
  bool ShowContact = false;
  bool ExportContact = false;
  bool EmailConfirmed = false;
  std::optional<rasterimage::Image> Avatar;
  std::optional<rasterimage::Image> CompanyLogo;
  bool IdentityConfirmed = false;
  base::WallTime IdentityVerifiedAt;  // the zero time when not confirmed

  // Always "Telvora dated card [redacted]".
  std::string String() const;
};

void PrintTo(const PresentationCard& card, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const PresentationCard& card);

// The 17 claims of a presentation.
struct accountPresentationClaims {
  std::uint64_t Version = 0;
  std::string Issuer;
  std::string Audience;
  std::string ID;
  std::string RequestID;
  std::string PrincipalIssuer;
  std::string Subject;
  std::string InstanceJKT;
  cspwire::JSONRaw Context;
  std::string Holder;
  std::string ProductRole;
  std::string TrustScope;
  std::uint64_t IssuedAtS = 0;
  std::uint64_t NotBeforeS = 0;
  std::uint64_t ExpiresAtS = 0;
  cspwire::JSONRaw Card;
  cspwire::JSONRaw Permissions;

  static constexpr auto JSONFields() {
    using C = accountPresentationClaims;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&C::Version>("version"), JSONMember<&C::Issuer>("iss"),
        JSONMember<&C::Audience>("aud"), JSONMember<&C::ID>("jti"),
        JSONMember<&C::RequestID>("request_id"),
        JSONMember<&C::PrincipalIssuer>("principal_issuer"), JSONMember<&C::Subject>("sub"),
        JSONMember<&C::InstanceJKT>("instance_jkt"), JSONMember<&C::Context>("context"),
        JSONMember<&C::Holder>("holder_public_key"), JSONMember<&C::ProductRole>("product_role"),
        JSONMember<&C::TrustScope>("trust_scope"), JSONMember<&C::IssuedAtS>("iat"),
        JSONMember<&C::NotBeforeS>("nbf"), JSONMember<&C::ExpiresAtS>("exp"),
        JSONMember<&C::Card>("card"), JSONMember<&C::Permissions>("permissions"));
  }
};

class VerifiedAccountPresentation {
 public:
  // The empty presentation, which failures return.
  VerifiedAccountPresentation() = default;

  // A deep copy of the card (pictures copied pixel by pixel) and true; the
  // empty card and false when the card lists critical extensions or the
  // presentation is empty.
  std::pair<PresentationCard, bool> Card() const;

  const std::string& RequestID() const { return claims_.RequestID; }
  // SHA-256 of the carried controller service grant's compact text.
  const std::array<std::uint8_t, 32>& ControllerGrantSHA256() const { return controllerGrantHash_; }
  struct PrincipalNames {
    std::string Issuer, Subject, InstanceJKT;
  };
  struct ContextNames {
    std::string Kind, ID;
  };
  PrincipalNames Principal() const;
  ContextNames Context() const { return {contextKind_, contextID_}; }
  // "iat" and "exp" as points in time; the zero time when the value is 0.
  base::WallTime IssuedAt() const;
  base::WallTime ValidUntil() const;

  // Nothing when both bounds are set, lower is not before 1970, upper is not
  // before lower, and the document is current at lower and at upper.
  // ErrPresentation otherwise, and always for the empty presentation.
  base::Error RequireCurrentBounds(base::WallTime lower, base::WallTime upper) const;

  // Always "Telvora verified dated presentation [redacted]".
  std::string String() const;

 private:
  friend base::Result<VerifiedAccountPresentation> VerifyAccountPresentationAt(
      const cspidentity::AccountVerificationPolicy&, const csppresentation::Package&,
      const GrantBootstrap&, const std::array<std::uint8_t, 32>&, base::WallTime, base::WallTime);

  cspidentity::VerifiedAccountDocument document_;
  accountPresentationClaims claims_;
  std::string contextKind_;
  std::string contextID_;
  PresentationCard card_;
  bool cardSupported_ = false;
  std::array<std::uint8_t, 32> controllerGrantHash_{};
};

void PrintTo(const VerifiedAccountPresentation& presentation, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const VerifiedAccountPresentation& presentation);

// Verifies `package` under `policy` for the controller whose key is
// `holderKey`, with the current time bounded by lower and upper (the caller's
// earliest and latest trusted registry time): current at both. The controller
// grant is checked against the sealed registry `bootstrap` as it stood at the
// presentation's "iat". ErrPresentation for every refusal.
base::Result<VerifiedAccountPresentation> VerifyAccountPresentationAt(
    const cspidentity::AccountVerificationPolicy& policy, const csppresentation::Package& package,
    const VerifiedRegistryBootstrapTrust& bootstrap, const std::array<std::uint8_t, 32>& holderKey,
    base::WallTime lower, base::WallTime upper);

// ---- Section rules, exposed for their tests -----------------------------------

// Display text: valid UTF-8, at most maxCodePoints, not empty or white space
// only when required, and no control (U+0000..U+001F, U+007F..U+009F), format
// (Cf), U+2028 or U+2029 code point.
bool presentationText(std::string_view text, std::size_t maxCodePoints, bool required);

// 1 to 64 bytes: a-z first, then a-z, 0-9, ".", "_", "-".
bool presentationExtensionKey(std::string_view name);

// An extension value at `depth` (1 for a member of an extensions object).
bool presentationExtensionValue(std::string_view value, int depth);

// The extensions object (at most 2048 bytes, 32 members) with its critical
// list (at most 8 names, ascending, no repeats, each a member). The answer is
// whether the section is supported (no critical entry). ErrPresentation.
base::Result<bool> presentationExtensions(std::string_view extensions,
                                          const std::vector<std::string>& critical);

}  // namespace cspconnectioninfo
