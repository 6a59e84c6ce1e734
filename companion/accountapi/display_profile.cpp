#include "companion/accountapi/display_profile.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/encoding.h"
#include "base/json_string.h"
#include "base/utf8.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/phase_timings.h"
#include "companion/cspwire/json.h"

namespace accountapi {
namespace {

using accountsignin::ErrAuthenticationRejected;
using accountsignin::ErrContextChanged;

constexpr std::size_t kMaxName = 321;
constexpr std::size_t kMaxCompanyName = 140;
constexpr std::size_t kMaxContactEmail = 254;
constexpr std::size_t kMaxPhone = 60;

std::string_view TrimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

struct profileAnswer {
  std::uint64_t Version = 0;
  std::string RequestID;
  std::string PrincipalID;
  std::string InstanceJKT;
  cspwire::JSONRaw Context;
  cspwire::JSONRaw Display;
  cspwire::JSONRaw Avatar;
  cspwire::JSONRaw CompanyLogo;
  std::uint64_t SampledAtS = 0;
  std::optional<std::uint64_t> IdentityVerifiedAtS;
  static constexpr auto JSONFields() {
    using A = profileAnswer;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&A::Version>("version"), JSONMember<&A::RequestID>("request_id"),
        JSONMember<&A::PrincipalID>("principal_id"), JSONMember<&A::InstanceJKT>("instance_jkt"),
        JSONMember<&A::Context>("context"), JSONMember<&A::Display>("display"),
        JSONMember<&A::Avatar>("avatar"), JSONMember<&A::CompanyLogo>("company_logo"),
        JSONMember<&A::SampledAtS>("sampled_at_s"),
        JSONMember<&A::IdentityVerifiedAtS>("identity_verified_at_s"));
  }
};

struct contextRefObject {
  std::string Kind;
  std::string ID;
  static constexpr auto JSONFields() {
    using C = contextRefObject;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&C::Kind>("kind"), JSONMember<&C::ID>("id"));
  }
};

struct displayProfileFields {
  std::string Name;
  std::string CompanyName;
  std::string ContactEmail;
  std::string Phone;
  bool ShowContact = false;
  bool ExportContact = false;
  bool EmailConfirmed = false;
  static constexpr auto JSONFields() {
    using D = displayProfileFields;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&D::Name>("name"), JSONMember<&D::CompanyName>("company_name"),
        JSONMember<&D::ContactEmail>("contact_email"), JSONMember<&D::Phone>("phone"),
        JSONMember<&D::ShowContact>("show_contact"),
        JSONMember<&D::ExportContact>("export_contact"),
        JSONMember<&D::EmailConfirmed>("email_confirmed"));
  }
};

struct imageObject {
  std::string MediaType;
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  std::string Data;
  static constexpr auto JSONFields() {
    using I = imageObject;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&I::MediaType>("media_type"),
                                JSONMember<&I::Width>("width"), JSONMember<&I::Height>("height"),
                                JSONMember<&I::Data>("data_base64url"));
  }
};

base::WallTime FromUnixSeconds(std::uint64_t s) {
  // At most kMaxSampledAtS, so the milliseconds fit.
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(s) * 1000);
}

base::Result<DisplayProfile> DisplayProfileSteps(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const std::shared_ptr<ContextSelection>& selection, nativeAccountRequests& requests) {
  if (!client || !selection || !client->selectionCurrent(selection))
    return base::Fail(ErrContextChanged);
  auto lent = requests.tokens(ctx);
  if (!lent) return base::Fail(lent.error());
  if (lent->snapshot.generation != selection->snapshot.generation ||
      lent->snapshot.identity != selection->snapshot.identity ||
      !client->selectionCurrent(selection))
    return base::Fail(ErrContextChanged);
  auto requestID = requests.newRequestID();
  if (!requestID) return base::Fail(requestID.error());
  auto body =
      encodeDisplayProfileRequest(*requestID, {selection->choice.Kind, selection->choice.ID});
  if (!body) return base::Fail(body.error());
  auto answer = requests.post(ctx, kDisplayProfilePath, body->view(), *lent);
  body->Clear();
  if (!answer) return base::Fail(answer.error());
  if (!client->selectionCurrent(selection)) return base::Fail(ErrContextChanged);
  auto profile = decodeDisplayProfile(answer->view(), *requestID, selection);
  answer->Clear();
  if (!profile) return profile;
  if (!client->selectionCurrent(selection)) return base::Fail(ErrContextChanged);
  return profile;
}

}  // namespace

void PrintTo(const DisplayProfile&, std::ostream* os) {
  *os << "Telvora display profile [redacted]";
}

std::ostream& operator<<(std::ostream& os, const DisplayProfile& profile) {
  PrintTo(profile, &os);
  return os;
}

base::Result<DisplayProfile> DisplayProfileFor(const std::shared_ptr<accountsignin::Client>& client,
                                               const base::Context& ctx,
                                               const std::shared_ptr<ContextSelection>& selection,
                                               nativeAccountRequests& requests) {
  base::Error err;
  accountsignin::PhaseScope phase(ctx, accountsignin::kPhaseDisplayProfile, err);
  auto profile = DisplayProfileSteps(client, ctx, selection, requests);
  if (!profile) err = profile.error();
  return profile;
}

base::Result<base::SecretBytes> encodeDisplayProfileRequest(std::string_view requestID,
                                                            const ContextRef& context) {
  if (!base::ValidUTF8(requestID) || !base::ValidUTF8(context.Kind) || !base::ValidUTF8(context.ID))
    return base::Fail(ErrAuthenticationRejected);
  std::string out = "{\"version\":2,\"request_id\":";
  base::AppendJSONString(out, requestID);
  out += ",\"context\":{\"kind\":";
  base::AppendJSONString(out, context.Kind);
  out += ",\"id\":";
  base::AppendJSONString(out, context.ID);
  out += "}}";
  base::SecretBytes body(base::AsBytes(out));
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return body;
}

base::Error exactDisplayObject(std::string_view data, std::size_t limit,
                               std::initializer_list<std::string_view> nullable,
                               std::initializer_list<std::string_view> required) {
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(data, limit, members) || members.size() != required.size())
    return ErrAuthenticationRejected;
  for (std::string_view name : required) {
    auto it = members.find(std::string(name));
    if (it == members.end()) return ErrAuthenticationRejected;
    if (TrimJSONSpace(it->second.Text) == "null" &&
        std::find(nullable.begin(), nullable.end(), name) == nullable.end())
      return ErrAuthenticationRejected;
  }
  return base::Error();
}

bool displayText(std::string_view text, std::size_t maximum, bool nonBlank) {
  std::size_t count = 0, pos = 0;
  bool onlySpace = true;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!base::DecodeUTF8(text, pos, c)) return false;
    if (++count > maximum) return false;
    const auto u = static_cast<UChar32>(c);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
        u_charType(u) == U_FORMAT_CHAR)
      return false;
    if (!u_isUWhiteSpace(u)) onlySpace = false;
  }
  return !nonBlank || !onlySpace;
}

base::Result<std::optional<rasterimage::Image>> decodeDisplayImage(std::string_view value) {
  const auto rejected = base::Fail(ErrAuthenticationRejected);
  if (TrimJSONSpace(value) == "null") return std::optional<rasterimage::Image>{};
  imageObject o;
  if (exactDisplayObject(value, kMaxImageObject, {},
                         {"media_type", "width", "height", "data_base64url"}) ||
      cspwire::DecodeJSONObject(value, kMaxImageObject, o))
    return rejected;
  if (o.MediaType != "image/png" || o.Width < 1 || o.Width > rasterimage::kMaxSide ||
      o.Height < 1 || o.Height > rasterimage::kMaxSide || o.Data.size() > kMaxImageBase64url)
    return rejected;
  auto png = base::DecodeBase64urlStrict(o.Data, rasterimage::kMaxPNGBytes);
  if (!png) return rejected;
  struct WipeOnExit {
    base::Bytes& bytes;
    ~WipeOnExit() { base::Wipe(bytes); }
  } wipe{*png};
  // The strict decoder already has one text per byte string; the check keeps
  // that property from resting on it alone.
  if (base::EncodeBase64url(*png) != o.Data) return rejected;
  auto header = rasterimage::ReadPNGHeader(*png);
  if (!header || header->Width != o.Width || header->Height != o.Height) return rejected;
  auto image = rasterimage::DecodePNG(*png);
  if (!image || image->Width != o.Width || image->Height != o.Height) return rejected;
  return std::optional<rasterimage::Image>(std::move(*image));
}

base::Result<DisplayProfile> decodeDisplayProfile(
    base::ByteView answer, std::string_view requestID,
    const std::shared_ptr<ContextSelection>& selection) {
  const auto rejected = base::Fail(ErrAuthenticationRejected);
  if (!selection) return rejected;
  const std::string_view text = base::AsString(answer);
  profileAnswer a;
  if (exactDisplayObject(
          text, kMaxDisplayProfileAnswer, {"avatar", "company_logo", "identity_verified_at_s"},
          {"version", "request_id", "principal_id", "instance_jkt", "context", "display", "avatar",
           "company_logo", "sampled_at_s", "identity_verified_at_s"}) ||
      cspwire::DecodeJSONObject(text, kMaxDisplayProfileAnswer, a))
    return rejected;
  if (a.Version != 2 || a.RequestID != requestID) return rejected;
  if (a.SampledAtS < 1 || a.SampledAtS > kMaxSampledAtS) return rejected;
  if (a.IdentityVerifiedAtS &&
      (*a.IdentityVerifiedAtS < 1 || *a.IdentityVerifiedAtS > a.SampledAtS))
    return rejected;
  const accountsignin::accountIdentity& identity = selection->snapshot.identity;
  if (a.PrincipalID != identity.subject || a.InstanceJKT != identity.thumbprint) return rejected;
  if (exactDisplayObject(a.Context.Text, kMaxDisplayContextObject, {}, {"kind", "id"}) ||
      exactDisplayObject(a.Display.Text, kMaxDisplayFieldsObject, {},
                         {"name", "company_name", "contact_email", "phone", "show_contact",
                          "export_contact", "email_confirmed"}))
    return rejected;
  contextRefObject context;
  displayProfileFields d;
  if (cspwire::DecodeJSONObject(a.Context.Text, kMaxDisplayContextObject, context) ||
      context.Kind != selection->choice.Kind || context.ID != selection->choice.ID ||
      cspwire::DecodeJSONObject(a.Display.Text, kMaxDisplayFieldsObject, d))
    return rejected;
  if (!displayText(d.Name, kMaxName, true) || !displayText(d.CompanyName, kMaxCompanyName, false) ||
      !displayText(d.ContactEmail, kMaxContactEmail, false) ||
      !displayText(d.Phone, kMaxPhone, false))
    return rejected;
  if (!d.ShowContact && (!d.ContactEmail.empty() || !d.Phone.empty())) return rejected;
  if (d.ExportContact && (!d.ShowContact || (d.ContactEmail.empty() && d.Phone.empty())))
    return rejected;
  auto avatar = decodeDisplayImage(a.Avatar.Text);
  if (!avatar) return base::Fail(avatar.error());
  auto logo = decodeDisplayImage(a.CompanyLogo.Text);
  if (!logo) return base::Fail(logo.error());
  if (context.Kind == "private") {
    if (!d.CompanyName.empty() || *logo) return rejected;
  } else if (context.Kind == "company") {
    if (d.CompanyName != selection->choice.Label) return base::Fail(ErrContextChanged);
  } else {
    return rejected;
  }
  DisplayProfile p;
  p.Name = std::move(d.Name);
  p.CompanyName = std::move(d.CompanyName);
  p.ContactEmail = std::move(d.ContactEmail);
  p.Phone = std::move(d.Phone);
  p.ShowContact = d.ShowContact;
  p.ExportContact = d.ExportContact;
  p.EmailConfirmed = d.EmailConfirmed;
  p.Avatar = std::move(*avatar);
  p.CompanyLogo = std::move(*logo);
  p.SampledAt = FromUnixSeconds(a.SampledAtS);
  if (a.IdentityVerifiedAtS) p.IdentityVerifiedAt = FromUnixSeconds(*a.IdentityVerifiedAtS);
  return p;
}

}  // namespace accountapi
