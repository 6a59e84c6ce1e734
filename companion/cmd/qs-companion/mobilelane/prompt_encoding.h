// How the lane writes the records of its own it forwards to its parent: the
// controller's presentation card, the controller presentation notice and the
// handover login prompt. The join and login prompts themselves are the
// runtime's prompt JSON (consent_prompt_json.h), written by the same rules.
//
// The rules, one helper each, so every record is written the same way:
//   - times: RFC 3339 with up to nine fractional digits (trailing zeros
//     dropped), the zero time as "0001-01-01T00:00:00Z";
//   - a missing record: null;
//   - images: standard base64 with padding;
//   - the handover login prompt: the login prompt's members with
//     "MobileHandover" added, all in name order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/json_writer.h"
#include "companion/cspwormhole/time.h"

namespace mobilelane {

void WriteTime(cspwire::JSONWriter& w, cspwormhole::Time t);
void WriteImage(cspwire::JSONWriter& w, base::ByteView png);

// The controller's presentation card as the parent receives it. A plain
// value: copies own their image bytes.
struct MobilePresentationCard {
  std::string Name;
  std::string Company;
  std::string ContactEmail;
  std::string Phone;
  bool EmailConfirmed = false;
  cspwormhole::Time IssuedAt;
  cspwormhole::Time ValidUntil;
  base::Bytes AvatarPNG;                 // empty: none
  base::Bytes CompanyLogoPNG;            // empty: none
  cspwormhole::Time IdentityVerifiedAt;  // zero: absent
};

// "name", "company", "contact_email", "phone", "email_confirmed",
// "issued_at", "valid_until", then "avatar_png", "company_logo_png" and
// "identity_verified_at" when present.
void WritePresentationCard(cspwire::JSONWriter& w, const MobilePresentationCard& card);

// {"version", "connection_label", "card" (or null)}.
std::string EncodePresentationNotice(std::uint64_t version, std::string_view label,
                                     const std::optional<MobilePresentationCard>& card);

inline const base::FixedError ErrHandoverPrompt{"Mobile handover Login prompt rejected"};

// The login prompt `loginPrompt` (an encoded object) re-encoded from its
// members with "MobileHandover": {"handover_attempt", "stream_id"} added, every
// member in name order. ErrHandoverPrompt when it is no object of members.
base::Result<std::string> HandoverLoginPrompt(std::string_view loginPrompt,
                                              std::string_view handoverAttempt,
                                              std::string_view streamID);

}  // namespace mobilelane
