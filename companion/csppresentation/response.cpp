#include "companion/csppresentation/response.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "companion/cspwire/json.h"

namespace csppresentation {
namespace {

struct reply {
  std::uint64_t Version = 0;
  std::string RequestID;
  std::string Presentation;
  cspwire::JSONRaw Images;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&reply::Version>("version"),
                                JSONMember<&reply::RequestID>("request_id"),
                                JSONMember<&reply::Presentation>("presentation"),
                                JSONMember<&reply::Images>("images"));
  }
};

// Each picture stays raw here: its null-or-string decision is made by
// decodeBase64 on the exact member text.
using RawMembers = std::map<std::string, cspwire::JSONRaw>;

std::string_view TrimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool Contains(std::initializer_list<std::string_view> names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// The object's members when it has exactly the `required` names (compared byte
// for byte) and none but the `nullable` ones is null.
std::optional<RawMembers> exactJSON(std::string_view data, std::size_t bound,
                                    std::initializer_list<std::string_view> nullable,
                                    std::initializer_list<std::string_view> required) {
  RawMembers members;
  if (cspwire::DecodeJSONObject(data, bound, members)) return std::nullopt;
  if (members.size() != required.size()) return std::nullopt;
  for (std::string_view name : required) {
    auto it = members.find(std::string(name));
    if (it == members.end()) return std::nullopt;
    if (!Contains(nullable, name) && TrimJSONSpace(it->second.Text) == "null") return std::nullopt;
  }
  return members;
}

// The picture a raw member value stands for: absent for null, else the bytes
// of a strict canonical base64url string of 1 to `bound` bytes.
std::optional<base::NullableBytes> decodeBase64(std::string_view raw, std::size_t bound) {
  std::string_view value = TrimJSONSpace(raw);
  if (value == "null") return base::NullableBytes();
  // Read the value as a JSON string through the strict reader, wrapped in an
  // object of its own, so escapes are handled exactly as everywhere else.
  struct text {
    std::optional<std::string> Value;
    static constexpr auto JSONFields() {
      return cspwire::JSONMembers(cspwire::JSONMember<&text::Value>("v"));
    }
  };
  text t;
  std::string wrapped = "{\"v\":" + std::string(value) + "}";
  if (cspwire::DecodeJSONObject(wrapped, wrapped.size(), t) || !t.Value) return std::nullopt;
  const std::string& s = *t.Value;
  if (s.empty() || s.size() > kMaxImageText) return std::nullopt;
  auto bytes = base::DecodeBase64urlStrict(s, bound);
  if (!bytes || bytes->empty() || base::EncodeBase64url(*bytes) != s) return std::nullopt;
  return base::NullableBytes(std::move(*bytes));
}

}  // namespace

bool canonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

base::Result<Package> ParseResponse(base::ByteView body, std::string_view requestID) {
  if (!canonicalUUID(requestID)) return base::Fail(ErrPresentation);
  std::string_view data = base::AsString(body);
  if (!exactJSON(data, kMaxResponseBytes, {}, {"version", "request_id", "presentation", "images"}))
    return base::Fail(ErrPresentation);
  reply r;
  if (cspwire::DecodeJSONObject(data, kMaxResponseBytes, r) || r.Version != 1 ||
      r.RequestID != requestID)
    return base::Fail(ErrPresentation);
  auto images =
      exactJSON(r.Images.Text, kMaxResponseBytes, {"avatar", "company_logo"},
                {"avatar", "company_logo"});
  if (!images) return base::Fail(ErrPresentation);
  auto avatar = decodeBase64((*images)["avatar"].Text, kMaxImageBytes);
  auto companyLogo = decodeBase64((*images)["company_logo"].Text, kMaxImageBytes);
  if (!avatar || !companyLogo) return base::Fail(ErrPresentation);
  return New(r.Presentation, *avatar, *companyLogo);
}

}  // namespace csppresentation
