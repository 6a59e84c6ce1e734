#include "companion/cspcurlhttp/request.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/encoding.h"
#include "companion/cspapplication/call.h"

namespace cspcurlhttp {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void WipeString(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SecurityHeaders(rawendpoint::Response& response) {
  auto& fields = response.fields;
  for (const auto& [name, value] : rawendpoint::kNoStoreFields) {
    std::erase_if(fields, [&](const auto& f) { return SameName(f.first, name); });
    fields.emplace_back(name, value);
  }
}

rawendpoint::Response ErrorReply(unsigned status, std::string_view message) {
  rawendpoint::Response r;
  r.status = status;
  r.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(message) + "\n";
  SecurityHeaders(r);
  return r;
}

std::string IntegerString(std::size_t n) { return std::to_string(n); }

std::vector<std::string> FieldValues(const rawendpoint::Request& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : request.fields)
    if (SameName(n, name)) values.push_back(v);
  return values;
}

bool ExactJSONContentType(const rawendpoint::Request& request) {
  auto types = FieldValues(request, "Content-Type");
  return !types.empty() && types.front() == "application/json";
}

bool EmptyRequestBody(const rawendpoint::Request& request) {
  if (!FieldValues(request, "Transfer-Encoding").empty()) return false;
  for (const auto& length : FieldValues(request, "Content-Length"))
    if (length != "0") return false;
  return request.body.empty();
}

base::Result<std::string> ReadBounded(base::Reader* body, std::size_t limit) {
  if (!body || limit == 0) return std::unexpected(ErrBodyUnavailable);
  // Sized once for limit + 1 bytes: the body is never copied into a buffer
  // that grows, and a body past the limit is known by its one byte more.
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  bool ended = false;
  while (got < out.size()) {
    const std::size_t room = out.size() - got;
    base::IOResult r =
        body->Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()) + got, room));
    if (r.n < 0 || std::size_t(r.n) > room) break;
    got += std::size_t(r.n);
    if (r.err) {
      ended = base::Is(r.err, base::ErrEOF);
      break;
    }
    if (r.n == 0) break;  // no progress and no end: not a body to trust
  }
  if (!ended || got == 0 || got > limit) {
    WipeString(out);
    return std::unexpected(ErrBodyRejected);
  }
  out.resize(got);
  return out;
}

namespace {

bool SameText(std::string_view a, std::string_view b) { return SameName(a, b); }

// The origin-form part of an absolute-form target ("https://host:port/p?q"
// is "/p?q"; RFC 9112 3.2.2): http or https in any case, a host that is
// present and carries no user information, an empty path taken as "/".
std::optional<std::string> OriginFormOf(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, colon);
  if (!SameText(scheme, "http") && !SameText(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.starts_with(':') ||
      authority.find_first_of("@#") != std::string_view::npos)
    return std::nullopt;
  if (end == std::string_view::npos) return std::string("/");
  std::string origin(rest.substr(end));
  if (origin.starts_with('?')) origin.insert(origin.begin(), '/');
  return origin;
}

}  // namespace

base::Result<Target> SplitTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    auto origin = OriginFormOf(target);
    if (!origin) return std::unexpected(ErrTargetRejected);
    return SplitTarget(*origin);
  }
  Target out;
  std::string_view path = target;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    out.rawQuery = std::string(target.substr(q + 1));
    out.hasQuery = true;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.path += path[i];
      continue;
    }
    int hi = i + 2 < path.size() ? HexValue(path[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(path[i + 2]) : -1;
    if (lo < 0 || (hi == 0 && lo == 0)) return std::unexpected(ErrTargetRejected);
    out.path += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

base::Result<base::Bytes> BearerToken(const rawendpoint::Request& request) {
  // The value is looked at where it lies: no copy of the header (which holds
  // the bearer's secret) is made, so none is left behind on any return.
  const std::string* value = nullptr;
  for (const auto& [name, v] : request.fields) {
    if (!SameName(name, "Authorization")) continue;
    if (value) return std::unexpected(ErrBearerUnavailable);
    value = &v;
  }
  if (!value || !value->starts_with(kBearerScheme)) return std::unexpected(ErrBearerUnavailable);
  const std::string_view token = std::string_view(*value).substr(kBearerScheme.size());
  if (token.empty() || token.size() > kTokenLimit ||
      token.find_first_of(" \t\r\n") != std::string_view::npos)
    return std::unexpected(ErrBearerUnavailable);
  auto decoded = base::DecodeBase64urlStrict(token, kTokenLimit);
  if (!decoded) return std::unexpected(ErrBearerUnavailable);
  return std::move(*decoded);
}

Routed RouteRequest(const rawendpoint::Request& request, const Target& target) {
  constexpr std::string_view kCatalogs = "/v1/catalogs/";
  const std::string& m = request.method;
  const std::string& p = target.path;
  if (m == "POST" && p == "/v1/curl/redeem") return {Route::kRedeem, {}};
  if (m == "GET" && p == "/v1/discovery") return {Route::kDiscovery, {}};
  if (m == "GET" && p.starts_with(kCatalogs)) {
    std::string id = p.substr(kCatalogs.size());
    if (cspapplication::ValidateCatalogID(id)) return {Route::kNotFound, {}};
    return {Route::kCatalog, std::move(id)};
  }
  if (m == "POST" && p == "/v1/calls")
    return {ExactJSONContentType(request) ? Route::kCall : Route::kCallBadType, {}};
  return {Route::kNotFound, {}};
}

}  // namespace cspcurlhttp
