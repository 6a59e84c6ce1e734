#include "companion/cmd/qs-companion/mobilelane/prompt_encoding.h"

#include <map>

#include "base/encoding.h"
#include "companion/cspwire/json.h"

namespace mobilelane {

void WriteTime(cspwire::JSONWriter& w, cspwormhole::Time t) {
  w.String(t.IsZero() ? std::string("0001-01-01T00:00:00Z") : t.RFC3339());
}

void WriteImage(cspwire::JSONWriter& w, base::ByteView png) { w.String(base::EncodeBase64(png)); }

void WritePresentationCard(cspwire::JSONWriter& w, const MobilePresentationCard& card) {
  w.BeginObject();
  w.Key("name");
  w.String(card.Name);
  w.Key("company");
  w.String(card.Company);
  w.Key("contact_email");
  w.String(card.ContactEmail);
  w.Key("phone");
  w.String(card.Phone);
  w.Key("email_confirmed");
  w.Bool(card.EmailConfirmed);
  w.Key("issued_at");
  WriteTime(w, card.IssuedAt);
  w.Key("valid_until");
  WriteTime(w, card.ValidUntil);
  if (!card.AvatarPNG.empty()) {
    w.Key("avatar_png");
    WriteImage(w, card.AvatarPNG);
  }
  if (!card.CompanyLogoPNG.empty()) {
    w.Key("company_logo_png");
    WriteImage(w, card.CompanyLogoPNG);
  }
  if (!card.IdentityVerifiedAt.IsZero()) {
    w.Key("identity_verified_at");
    WriteTime(w, card.IdentityVerifiedAt);
  }
  w.EndObject();
}

std::string EncodePresentationNotice(std::uint64_t version, std::string_view label,
                                     const std::optional<MobilePresentationCard>& card) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Uint(version);
  w.Key("connection_label");
  w.String(label);
  w.Key("card");
  if (card)
    WritePresentationCard(w, *card);
  else
    w.Null();
  w.EndObject();
  return out;
}

base::Result<std::string> HandoverLoginPrompt(std::string_view loginPrompt,
                                              std::string_view handoverAttempt,
                                              std::string_view streamID) {
  std::map<std::string, cspwire::JSONRaw> members;
  // The prompt is our own encoding; its bound is the lane's payload bound.
  if (cspwire::DecodeJSONObjectWithin(loginPrompt, 393216, 393216, members))
    return base::Fail(ErrHandoverPrompt);
  std::string handover;
  {
    cspwire::JSONWriter w(handover);
    w.BeginObject();
    w.Key("handover_attempt");
    w.String(handoverAttempt);
    w.Key("stream_id");
    w.String(streamID);
    w.EndObject();
  }
  members["MobileHandover"] = cspwire::JSONRaw{std::move(handover)};
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    cspwire::AppendJSONString(out, name);
    out += ':';
    out += value.Text;
  }
  out += '}';
  return out;
}

}  // namespace mobilelane
