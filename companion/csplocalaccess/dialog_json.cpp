// The JSON forms of policies, cards, notices, requests and responses: the
// writer side in member order, and the reader side through records whose
// members are the JSON's own types (texts for times and images), turned into
// the package's values afterwards.
#include <utility>

#include "base/encoding.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/csplocalaccess/strict_json_internal.h"
#include "companion/csplocalaccess/time_text_internal.h"
#include "companion/cspwire/json_writer.h"

namespace csplocalaccess {
namespace {

using cspwire::JSONMember;
using cspwire::JSONMembers;

struct wirePolicy {
  bool Agent = false;
  std::string Media;
  static constexpr auto JSONFields() {
    return JSONMembers(JSONMember<&wirePolicy::Agent>("agent"),
                       JSONMember<&wirePolicy::Media>("media"));
  }
};

struct wireCard {
  std::string Name, Company, ContactEmail, Phone;
  bool EmailConfirmed = false;
  std::optional<std::string> IssuedAt, ValidUntil, AvatarPNG, CompanyLogoPNG, IdentityVerifiedAt;
  static constexpr auto JSONFields() {
    using W = wireCard;
    return JSONMembers(
        JSONMember<&W::Name>("name"), JSONMember<&W::Company>("company"),
        JSONMember<&W::ContactEmail>("contact_email"), JSONMember<&W::Phone>("phone"),
        JSONMember<&W::EmailConfirmed>("email_confirmed"), JSONMember<&W::IssuedAt>("issued_at"),
        JSONMember<&W::ValidUntil>("valid_until"), JSONMember<&W::AvatarPNG>("avatar_png"),
        JSONMember<&W::CompanyLogoPNG>("company_logo_png"),
        JSONMember<&W::IdentityVerifiedAt>("identity_verified_at"));
  }
};

struct wireWindow {
  std::int64_t AnchorNs = 0;
  std::int64_t DurationNs = 0;
  static constexpr auto JSONFields() {
    return JSONMembers(JSONMember<&wireWindow::AnchorNs>("anchor_ns"),
                       JSONMember<&wireWindow::DurationNs>("duration_ns"));
  }
};

struct wireAction {
  std::string Operation;
  cspwire::JSONRaw Arguments;
  bool Individual = false;
  static constexpr auto JSONFields() {
    return JSONMembers(JSONMember<&wireAction::Operation>("operation"),
                       JSONMember<&wireAction::Arguments>("arguments"),
                       JSONMember<&wireAction::Individual>("individual"));
  }
};

struct wireRequest {
  std::string RequestID, Mode, Language, ConnectionLabel, ComparisonCode;
  std::optional<std::string> InvitationExpiry, AccessExpiry;
  std::int64_t MaximumAccessMs = 0;
  std::optional<wireWindow> DecisionWindow;
  std::int64_t OtherConnections = 0;
  bool AgentUnavailable = false;
  std::optional<wirePolicy> Existing;
  std::optional<wireAction> Action;
  std::string Platform, Lifecycle;
  std::optional<wireCard> Card;
  static constexpr auto JSONFields() {
    using W = wireRequest;
    return JSONMembers(
        JSONMember<&W::RequestID>("request_id"), JSONMember<&W::Mode>("mode"),
        JSONMember<&W::Language>("language"), JSONMember<&W::ConnectionLabel>("connection_label"),
        JSONMember<&W::ComparisonCode>("comparison_code"),
        JSONMember<&W::InvitationExpiry>("invitation_expiry"),
        JSONMember<&W::AccessExpiry>("access_expiry"),
        JSONMember<&W::MaximumAccessMs>("maximum_access_ms"),
        JSONMember<&W::DecisionWindow>("decision_window"),
        JSONMember<&W::OtherConnections>("other_connections"),
        JSONMember<&W::AgentUnavailable>("agent_unavailable"), JSONMember<&W::Existing>("existing"),
        JSONMember<&W::Action>("action"), JSONMember<&W::Platform>("platform"),
        JSONMember<&W::Lifecycle>("lifecycle"), JSONMember<&W::Card>("card"));
  }
};

struct wireResponse {
  std::string RequestID;
  bool Allow = false;
  std::optional<wirePolicy> Policy;
  bool ConnectionReceipt = false;
  std::string ActionChoice;
  static constexpr auto JSONFields() {
    using W = wireResponse;
    return JSONMembers(JSONMember<&W::RequestID>("request_id"), JSONMember<&W::Allow>("allow"),
                       JSONMember<&W::Policy>("policy"),
                       JSONMember<&W::ConnectionReceipt>("connection_receipt"),
                       JSONMember<&W::ActionChoice>("action_choice"));
  }
};

struct wireNotice {
  std::uint64_t Version = 0;
  std::string ConnectionLabel;
  std::optional<wireCard> Card;
  static constexpr auto JSONFields() {
    return JSONMembers(JSONMember<&wireNotice::Version>("version"),
                       JSONMember<&wireNotice::ConnectionLabel>("connection_label"),
                       JSONMember<&wireNotice::Card>("card"));
  }
};

Policy fromWire(const wirePolicy& p) { return Policy{p.Agent, p.Media}; }

// An absent time stays the zero time; a present one must read.
bool timeFromWire(const std::optional<std::string>& text, base::WallTime& out) {
  if (!text) return true;
  auto parsed = internal::ParseTimeText(*text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

bool optionalTimeFromWire(const std::optional<std::string>& text,
                          std::optional<base::WallTime>& out) {
  if (!text) return true;
  auto parsed = internal::ParseTimeText(*text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

bool imageFromWire(const std::optional<std::string>& text, std::optional<base::Bytes>& out) {
  if (!text) return true;
  // Beyond the card's bound the card is refused anyway: nothing larger is
  // decoded.
  auto bytes = base::DecodeBase64Strict(*text, kMaxCardImageBytes);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

bool cardFromWire(const wireCard& w, PresentationCard& c) {
  c.Name = w.Name;
  c.Company = w.Company;
  c.ContactEmail = w.ContactEmail;
  c.Phone = w.Phone;
  c.EmailConfirmed = w.EmailConfirmed;
  return timeFromWire(w.IssuedAt, c.IssuedAt) && timeFromWire(w.ValidUntil, c.ValidUntil) &&
         imageFromWire(w.AvatarPNG, c.AvatarPNG) &&
         imageFromWire(w.CompanyLogoPNG, c.CompanyLogoPNG) &&
         optionalTimeFromWire(w.IdentityVerifiedAt, c.IdentityVerifiedAt);
}

void writePolicy(cspwire::JSONWriter& w, const Policy& p) {
  w.BeginObject();
  w.Key("agent");
  w.Bool(p.Agent);
  w.Key("media");
  w.String(p.Media);
  w.EndObject();
}

void writeCard(cspwire::JSONWriter& w, const PresentationCard& c) {
  w.BeginObject();
  w.Key("name");
  w.String(c.Name);
  w.Key("company");
  w.String(c.Company);
  w.Key("contact_email");
  w.String(c.ContactEmail);
  w.Key("phone");
  w.String(c.Phone);
  w.Key("email_confirmed");
  w.Bool(c.EmailConfirmed);
  w.Key("issued_at");
  w.String(internal::FormatTimeText(c.IssuedAt));
  w.Key("valid_until");
  w.String(internal::FormatTimeText(c.ValidUntil));
  if (c.AvatarPNG) {
    w.Key("avatar_png");
    w.String(base::EncodeBase64(*c.AvatarPNG));
  }
  if (c.CompanyLogoPNG) {
    w.Key("company_logo_png");
    w.String(base::EncodeBase64(*c.CompanyLogoPNG));
  }
  if (c.IdentityVerifiedAt) {
    w.Key("identity_verified_at");
    w.String(internal::FormatTimeText(*c.IdentityVerifiedAt));
  }
  w.EndObject();
}

}  // namespace

std::string CardJSON(const PresentationCard& card) {
  std::string out;
  cspwire::JSONWriter w(out);
  writeCard(w, card);
  return out;
}

std::string NoticeJSON(const PresentationNotice& notice) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Uint(notice.Version);
  w.Key("connection_label");
  w.String(notice.ConnectionLabel);
  w.Key("card");
  if (notice.Card) {
    writeCard(w, *notice.Card);
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

std::string EncodeDialogRequest(const DialogRequest& r) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("request_id");
  w.String(r.RequestID);
  w.Key("mode");
  w.String(r.Mode);
  w.Key("language");
  w.String(r.Language);
  w.Key("connection_label");
  w.String(r.ConnectionLabel);
  if (!r.ComparisonCode.empty()) {
    w.Key("comparison_code");
    w.String(r.ComparisonCode);
  }
  if (r.InvitationExpiry) {
    w.Key("invitation_expiry");
    w.String(internal::FormatTimeText(*r.InvitationExpiry));
  }
  if (r.AccessExpiry) {
    w.Key("access_expiry");
    w.String(internal::FormatTimeText(*r.AccessExpiry));
  }
  if (r.MaximumAccessMs != 0) {
    w.Key("maximum_access_ms");
    w.Int(r.MaximumAccessMs);
  }
  if (r.DecisionWindow) {
    w.Key("decision_window");
    w.BeginObject();
    w.Key("anchor_ns");
    w.Int(r.DecisionWindow->AnchorNs);
    w.Key("duration_ns");
    w.Int(r.DecisionWindow->DurationNs);
    w.EndObject();
  }
  w.Key("other_connections");
  w.Int(r.OtherConnections);
  if (r.AgentUnavailable) {
    w.Key("agent_unavailable");
    w.Bool(true);
  }
  if (r.Existing) {
    w.Key("existing");
    writePolicy(w, *r.Existing);
  }
  if (r.Action) {
    w.Key("action");
    w.BeginObject();
    w.Key("operation");
    w.String(r.Action->Operation);
    w.Key("arguments");
    // An action without arguments is invalid, but is still written as JSON.
    w.Raw(r.Action->Arguments.empty() ? std::string("null")
                                      : internal::CompactJSON(r.Action->Arguments));
    w.Key("individual");
    w.Bool(r.Action->Individual);
    w.EndObject();
  }
  if (!r.Platform.empty()) {
    w.Key("platform");
    w.String(r.Platform);
  }
  if (!r.Lifecycle.empty()) {
    w.Key("lifecycle");
    w.String(r.Lifecycle);
  }
  if (r.Card) {
    w.Key("card");
    writeCard(w, *r.Card);
  }
  w.EndObject();
  return out;
}

std::string EncodeDialogResponse(const DialogResponse& r) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("request_id");
  w.String(r.RequestID);
  w.Key("allow");
  w.Bool(r.Allow);
  if (r.Policy) {
    w.Key("policy");
    writePolicy(w, *r.Policy);
  }
  if (r.ConnectionReceipt) {
    w.Key("connection_receipt");
    w.Bool(true);
  }
  if (!r.ActionChoice.empty()) {
    w.Key("action_choice");
    w.String(r.ActionChoice);
  }
  w.EndObject();
  return out;
}

base::Result<DialogRequest> DecodeDialogRequest(std::string_view data) {
  wireRequest w;
  if (!internal::ReadDialogObject(data, w)) return base::Fail(ErrDialogDataRejected);
  DialogRequest r;
  r.RequestID = std::move(w.RequestID);
  r.Mode = std::move(w.Mode);
  r.Language = std::move(w.Language);
  r.ConnectionLabel = std::move(w.ConnectionLabel);
  r.ComparisonCode = std::move(w.ComparisonCode);
  if (!optionalTimeFromWire(w.InvitationExpiry, r.InvitationExpiry) ||
      !optionalTimeFromWire(w.AccessExpiry, r.AccessExpiry))
    return base::Fail(ErrDialogDataRejected);
  r.MaximumAccessMs = w.MaximumAccessMs;
  if (w.DecisionWindow)
    r.DecisionWindow = {w.DecisionWindow->AnchorNs, w.DecisionWindow->DurationNs};
  r.OtherConnections = w.OtherConnections;
  r.AgentUnavailable = w.AgentUnavailable;
  if (w.Existing) r.Existing = fromWire(*w.Existing);
  if (w.Action)
    r.Action = ActionPrompt{std::move(w.Action->Operation), std::move(w.Action->Arguments.Text),
                            w.Action->Individual};
  r.Platform = std::move(w.Platform);
  r.Lifecycle = std::move(w.Lifecycle);
  if (w.Card && !cardFromWire(*w.Card, r.Card.emplace())) return base::Fail(ErrDialogDataRejected);
  if (r.Validate()) return base::Fail(ErrDialogDataRejected);
  return r;
}

base::Result<DialogResponse> DecodeDialogResponse(std::string_view data,
                                                  const DialogRequest& request) {
  wireResponse w;
  if (!internal::ReadDialogObject(data, w)) return base::Fail(ErrDialogDataRejected);
  DialogResponse r;
  r.RequestID = std::move(w.RequestID);
  r.Allow = w.Allow;
  if (w.Policy) r.Policy = fromWire(*w.Policy);
  r.ConnectionReceipt = w.ConnectionReceipt;
  r.ActionChoice = std::move(w.ActionChoice);
  if (request.ValidateResponse(r)) return base::Fail(ErrDialogDataRejected);
  return r;
}

base::Result<PresentationNotice> DecodePresentationNotice(std::string_view data) {
  wireNotice w;
  if (!internal::ReadDialogObject(data, w)) return base::Fail(ErrDialogDataRejected);
  PresentationNotice n;
  n.Version = w.Version;
  n.ConnectionLabel = std::move(w.ConnectionLabel);
  if (w.Card && !cardFromWire(*w.Card, n.Card.emplace())) return base::Fail(ErrDialogDataRejected);
  if (n.Validate()) return base::Fail(ErrDialogDataRejected);
  return n;
}

}  // namespace csplocalaccess
