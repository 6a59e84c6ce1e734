// The OpenID Connect runtime's claim readers: a token's shape and claims, a
// named claim as a string, the time claims and the network expiry, and the
// strict readers of raw member values the other parts use.
#include <algorithm>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/oidc.h"
#include "companion/accountsignin/oidc_internal.h"

namespace accountsignin {
namespace oidc_detail {
namespace {

// The value of a raw JSON text as T, through the strict reader.
template <typename T>
struct Boxed {
  T v{};
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&Boxed::v>("v"));
  }
};

}  // namespace

bool Printable(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::string B64(base::ByteView v) { return base::EncodeBase64url(v); }

void WipeMembers(Claims& members) {
  for (auto& [name, raw] : members) wipeText(raw.Text);
}

// A value may be a token: the wrapped text and a partly decoded string are
// wiped, the decoded value is moved out.
template <typename T>
std::optional<T> RawAs(const cspwire::JSONRaw& raw) {
  if (raw.Text == "null") return std::nullopt;
  constexpr std::string_view kOpen = "{\"v\":";
  std::string wrapped;
  wrapped.reserve(kOpen.size() + raw.Text.size() + 1);
  wrapped.append(kOpen).append(raw.Text).append("}");
  Boxed<T> box;
  const bool read = !cspwire::DecodeJSONObject(wrapped, raw.Text.size() + 8, box);
  wipeText(wrapped);
  if (!read) {
    if constexpr (std::is_same_v<T, std::string>) wipeText(box.v);
    return std::nullopt;
  }
  return std::optional<T>(std::move(box.v));
}

const cspwire::JSONRaw* Find(const Claims& c, std::string_view name) {
  auto it = c.find(std::string(name));
  return it == c.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> UnixSeconds(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms) return std::nullopt;
  return *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
}

bool TimeErr(const base::Error& err) { return base::Is(err, ErrTimeUnavailable); }

template std::optional<std::string> RawAs<std::string>(const cspwire::JSONRaw&);
template std::optional<std::int64_t> RawAs<std::int64_t>(const cspwire::JSONRaw&);
template std::optional<std::vector<std::string>> RawAs<std::vector<std::string>>(
    const cspwire::JSONRaw&);

}  // namespace oidc_detail

using namespace oidc_detail;

// --- claims ----------------------------------------------------------------

base::Error anchorNetworkTokenExpiry(OAuthToken* token, base::WallTime sent) {
  if (token == nullptr || sent.IsZero()) return ErrTimeUnavailable;
  const std::int64_t in = token->expiresIn.value_or(0);
  // The largest whole count of seconds a nanosecond duration holds.
  if (in < 0 || in > 9'223'372'036) return ErrAuthenticationRejected;
  if (in == 0) {
    token->expiry = base::WallTime();
    return base::Error();
  }
  auto at = sent.Add(std::chrono::seconds(in));
  if (!at) return ErrAuthenticationRejected;
  token->expiry = *at;
  return base::Error();
}

base::Result<Claims> jwtObject(std::string_view token) {
  if (!Printable(token, 1, kMaxToken)) return base::Fail(ErrAuthenticationRejected);
  std::size_t a = token.find('.');
  std::size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return base::Fail(ErrAuthenticationRejected);
  auto header = base::DecodeBase64urlStrict(token.substr(0, a), 2048);
  if (!header) return base::Fail(ErrAuthenticationRejected);
  Claims h;
  if (cspwire::DecodeJSONObject(base::AsString(*header), 2048, h))
    return base::Fail(ErrAuthenticationRejected);
  for (const auto& [name, _] : h)
    if (name != "alg" && name != "kid" && name != "typ")
      return base::Fail(ErrAuthenticationRejected);
  auto alg = Find(h, "alg") ? RawAs<std::string>(*Find(h, "alg")) : std::nullopt;
  auto kid = Find(h, "kid") ? RawAs<std::string>(*Find(h, "kid")) : std::nullopt;
  if (!alg || *alg != "RS256" || !kid || !Printable(*kid, 1, 128))
    return base::Fail(ErrAuthenticationRejected);
  if (const cspwire::JSONRaw* typRaw = Find(h, "typ")) {
    auto typ = RawAs<std::string>(*typRaw);
    if (!typ || (*typ != "JWT" && *typ != "at+jwt")) return base::Fail(ErrAuthenticationRejected);
  }
  auto claims = base::DecodeBase64urlStrict(token.substr(a + 1, b - a - 1), kMaxToken);
  if (!claims) return base::Fail(ErrAuthenticationRejected);
  Claims out;
  if (cspwire::DecodeJSONObject(base::AsString(*claims), kMaxToken, out))
    return base::Fail(ErrAuthenticationRejected);
  return out;
}

std::string claimString(const Claims& claims, std::string_view name) {
  const cspwire::JSONRaw* raw = Find(claims, name);
  if (raw == nullptr) return {};
  return RawAs<std::string>(*raw).value_or(std::string());
}

base::Result<base::WallTime> claimTimes(const Claims& claims, base::WallTime now) {
  if (now.IsZero()) return base::Fail(ErrTimeUnavailable);
  const std::optional<std::int64_t> nowS = UnixSeconds(now);
  auto integer = [&](std::string_view name) -> std::optional<std::int64_t> {
    const cspwire::JSONRaw* raw = Find(claims, name);
    return raw ? RawAs<std::int64_t>(*raw) : std::nullopt;
  };
  const auto iat = integer("iat"), exp = integer("exp");
  if (!nowS || !iat || !exp || *iat <= 0 || *iat >= *exp || *nowS >= *exp ||
      *iat > base::SaturatingAdd(*nowS, 60))
    return base::Fail(ErrAuthenticationRejected);
  if (Find(claims, "nbf") != nullptr) {
    const auto nbf = integer("nbf");
    if (!nbf || *nbf >= *exp || *nbf > base::SaturatingAdd(*nowS, 60))
      return base::Fail(ErrAuthenticationRejected);
  }
  if (*exp > std::numeric_limits<std::int64_t>::max() / 1000)
    return base::Fail(ErrAuthenticationRejected);
  return base::WallTime::FromUnixMillis(*exp * 1000);
}

}  // namespace accountsignin
