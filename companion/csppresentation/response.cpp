#include "companion/csppresentation/response.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "companion/csppresentation/wire.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/text.h"

namespace csppresentation {
namespace {

// The reply carries the controller user's presentation and pictures: every
// copy made here, raw or decoded, wipes itself when it goes away (WipeAll).
struct reply {
  std::uint64_t Version = 0;
  std::string RequestID;
  std::string Presentation;
  cspwire::JSONRaw Images;
  ~reply() {
    WipeAll(Presentation);
    WipeAll(Images.Text);
  }
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&reply::Version>("version"), JSONMember<&reply::RequestID>("request_id"),
        JSONMember<&reply::Presentation>("presentation"), JSONMember<&reply::Images>("images"));
  }
};

// An object's members, each kept raw: a picture's null-or-string decision is
// made by decodeBase64 on the exact member text.
struct rawMembers {
  std::map<std::string, cspwire::JSONRaw> values;
  ~rawMembers() {
    for (auto& [name, raw] : values) WipeAll(raw.Text);
  }
  std::string_view operator[](std::string_view name) const {
    auto it = values.find(std::string(name));
    return it == values.end() ? std::string_view() : std::string_view(it->second.Text);
  }
};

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

// True when the object has exactly the `required` names (compared byte for
// byte) and none but the `nullable` ones is null; `members` holds them.
bool exactJSON(std::string_view data, std::size_t bound,
               std::initializer_list<std::string_view> nullable,
               std::initializer_list<std::string_view> required, rawMembers& members) {
  if (cspwire::DecodeJSONObject(data, bound, members.values)) return false;
  if (members.values.size() != required.size()) return false;
  for (std::string_view name : required) {
    auto it = members.values.find(std::string(name));
    if (it == members.values.end()) return false;
    if (!Contains(nullable, name) && TrimJSONSpace(it->second.Text) == "null") return false;
  }
  return true;
}

// A decoded picture that wipes itself when it goes away.
struct picture {
  base::NullableBytes bytes;
  ~picture() { WipeAll(bytes); }
};

// The picture a raw member value stands for into `out`: absent for null, else
// the bytes of a strict canonical base64url string of 1 to `bound` bytes.
bool decodeBase64(std::string_view raw, std::size_t bound, picture& out) {
  std::string_view value = TrimJSONSpace(raw);
  if (value == "null") {
    out.bytes = base::NullableBytes();
    return true;
  }
  // Read the value as a JSON string through the strict reader, wrapped in an
  // object of its own, so escapes are handled exactly as everywhere else.
  struct text {
    std::optional<std::string> Value;
    ~text() {
      if (Value) WipeAll(*Value);
    }
    static constexpr auto JSONFields() {
      return cspwire::JSONMembers(cspwire::JSONMember<&text::Value>("v"));
    }
  };
  struct wrappedText {
    std::string s;
    ~wrappedText() { WipeAll(s); }
  } wrapped;
  wrapped.s.reserve(value.size() + 6);
  wrapped.s.append("{\"v\":").append(value).append("}");
  text t;
  if (cspwire::DecodeJSONObject(wrapped.s, wrapped.s.size(), t) || !t.Value) return false;
  const std::string& s = *t.Value;
  if (s.empty() || s.size() > kMaxImageText) return false;
  auto bytes = base::DecodeBase64urlStrict(s, bound);
  if (!bytes) return false;
  out.bytes = base::NullableBytes(std::move(*bytes));
  if (out.bytes.empty()) return false;
  std::string again = base::EncodeBase64url(out.bytes);
  const bool canonical = again == s;
  WipeAll(again);
  return canonical;
}

}  // namespace

bool canonicalUUID(std::string_view text) { return cspwire::CanonicalUUID(text); }

base::Result<Package> ParseResponse(base::ByteView body, std::string_view requestID) {
  if (!canonicalUUID(requestID)) return base::Fail(ErrPresentation);
  std::string_view data = base::AsString(body);
  {
    rawMembers top;
    if (!exactJSON(data, kMaxResponseBytes, {}, {"version", "request_id", "presentation", "images"},
                   top))
      return base::Fail(ErrPresentation);
  }
  reply r;
  if (cspwire::DecodeJSONObject(data, kMaxResponseBytes, r) || r.Version != 1 ||
      r.RequestID != requestID)
    return base::Fail(ErrPresentation);
  rawMembers images;
  if (!exactJSON(r.Images.Text, kMaxResponseBytes, {"avatar", "company_logo"},
                 {"avatar", "company_logo"}, images))
    return base::Fail(ErrPresentation);
  picture avatar, companyLogo;
  if (!decodeBase64(images["avatar"], kMaxImageBytes, avatar) ||
      !decodeBase64(images["company_logo"], kMaxImageBytes, companyLogo))
    return base::Fail(ErrPresentation);
  return New(r.Presentation, avatar.bytes, companyLogo.bytes);
}

}  // namespace csppresentation
