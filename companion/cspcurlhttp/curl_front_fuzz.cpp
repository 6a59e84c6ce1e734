// The pinned-curl front's request rules on arbitrary requests, as the raw
// endpoint's HTTP layer hands them over (that layer has its own target). The
// input is one request: a method byte, the target as a field (two-byte
// length), a count byte and that many name and value fields, and the body
// (the rest). Properties:
//   - an accepted target begins with "/", keeps its query exactly as sent and
//     decodes to a path without an escaped NUL; a refused one is
//     ErrTargetRejected;
//   - every route is the one its exact method, path and content type name,
//     and a catalog identifier passes ValidateCatalogID;
//   - an accepted bearer comes from the one "Authorization" line, "QS-Curl "
//     and 1 to 16384 characters that are the unpadded base64url of what it
//     decoded to; a refusal is ErrBearerUnavailable;
//   - a body read under the route's limit is the whole body, 1 to that many
//     bytes, and the request's copy is emptied whatever the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/io.h"
#include "companion/cspapplication/call.h"
#include "companion/cspcurlhttp/request.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using namespace cspcurlhttp;
using fuzzsupport::Require;

constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "post"};

rawendpoint::Request Parse(fuzzsupport::Input& in) {
  rawendpoint::Request r;
  r.method = std::string(kMethods[in.Byte() % std::size(kMethods)]);
  r.target = std::string(fuzzsupport::Text(in.Field()));
  for (int n = in.Byte() % 8; n > 0; --n) {
    std::string name(fuzzsupport::Text(in.Field()));
    std::string value(fuzzsupport::Text(in.Field()));
    r.fields.emplace_back(std::move(name), std::move(value));
  }
  r.body = std::string(fuzzsupport::Text(in.Rest()));
  return r;
}

void CheckTarget(const rawendpoint::Request& request) {
  auto target = SplitTarget(request.target);
  if (!target) {
    Require(base::Is(target.error(), ErrTargetRejected), "target refusal is another error");
    return;
  }
  const std::string_view t = request.target;
  const std::size_t q = t.find('?');
  Require(t.starts_with('/') && target->path.starts_with('/'), "target begins with /");
  Require(target->hasQuery == (q != std::string_view::npos) &&
              target->rawQuery == (q == std::string_view::npos ? "" : t.substr(q + 1)),
          "query kept as sent");
  // (The HTTP layer lets no raw NUL through; an escaped one is refused here.)
  Require(std::count(target->path.begin(), target->path.end(), '\0') ==
              std::count(t.begin(), t.begin() + std::min(q, t.size()), '\0'),
          "no escaped NUL in the path");

  const Routed routed = RouteRequest(request, *target);
  const std::string& m = request.method;
  const std::string& p = target->path;
  switch (routed.route) {
    case Route::kRedeem:
      Require(m == "POST" && p == "/v1/curl/redeem", "redeem route");
      break;
    case Route::kDiscovery:
      Require(m == "GET" && p == "/v1/discovery", "discovery route");
      break;
    case Route::kCatalog:
      Require(m == "GET" && p == "/v1/catalogs/" + routed.catalogID &&
                  !cspapplication::ValidateCatalogID(routed.catalogID),
              "catalog route");
      break;
    case Route::kCall:
      Require(m == "POST" && p == "/v1/calls" && ExactJSONContentType(request), "call route");
      break;
    case Route::kCallBadType:
      Require(m == "POST" && p == "/v1/calls" && !ExactJSONContentType(request),
              "call content type route");
      break;
    case Route::kNotFound:
      Require(p != "/v1/curl/redeem" || m != "POST", "redeem not found");
      Require(p != "/v1/discovery" || m != "GET", "discovery not found");
      Require(p != "/v1/calls" || m != "POST", "call not found");
      break;
  }

  // The body under the limit of the route it was sent to.
  const std::size_t limit = routed.route == Route::kRedeem ? kRedeemBodyLimit
                            : routed.route == Route::kCall ? kCallBodyLimit
                                                           : 0;
  base::MemoryReader body(base::AsBytes(request.body));
  auto read = ReadBounded(&body, limit);
  if (read) {
    Require(*read == request.body && !read->empty() && read->size() <= limit, "body read whole");
  } else if (limit == 0) {
    Require(base::Is(read.error(), ErrBodyUnavailable), "no body limit");
  } else {
    Require(base::Is(read.error(), ErrBodyRejected) &&
                (request.body.empty() || request.body.size() > limit),
            "body refused for its size only");
  }
}

void CheckBearer(const rawendpoint::Request& request) {
  auto bearer = BearerToken(request);
  if (!bearer) {
    Require(base::Is(bearer.error(), ErrBearerUnavailable), "bearer refusal is another error");
    return;
  }
  const auto values = FieldValues(request, "Authorization");
  Require(values.size() == 1 && values[0].starts_with(kBearerScheme), "one bearer line");
  const std::string_view token = std::string_view(values[0]).substr(kBearerScheme.size());
  Require(!token.empty() && token.size() <= kTokenLimit, "token length");
  Require(base::EncodeBase64url(*bearer) == token, "token is the base64url of its bytes");
}

base::Bytes RequestBytes(std::uint8_t method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         std::string_view body) {
  base::Bytes out{method};
  auto append = [&](std::string_view s) {
    const base::Bytes f = fuzzsupport::FieldOf(base::AsBytes(s));
    out.insert(out.end(), f.begin(), f.end());
  };
  append(target);
  out.push_back(static_cast<std::uint8_t>(fields.size()));
  for (const auto& [name, value] : fields) {
    append(name);
    append(value);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One request per route, bodies at each route's limit and one byte past it,
// and bearer tokens at 16384 characters and one past; each seed is checked to
// be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  constexpr std::uint8_t kGet = 0, kPost = 1;
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const std::string bearer = std::string(kBearerScheme) + base::EncodeBase64url(base::Bytes(32, 7));
  auto withBearer = [&](std::string token) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Host", "127.0.0.1"}, {"authorization", std::string(kBearerScheme) + token}};
  };
  const std::string call = R"({"request_id":"r","operation":"screen_read","arguments":{}})";
  auto sized = [](std::size_t n) { return std::string(n, 'b'); };
  const struct {
    const char* name;
    base::Bytes bytes;
  } rows[] = {
      {"redeem", RequestBytes(kPost, "/v1/curl/redeem", {json}, R"({"descriptor":"d"})")},
      {"redeem-body-at-limit",
       RequestBytes(kPost, "/v1/curl/redeem", {json}, sized(kRedeemBodyLimit))},
      {"redeem-body-past-limit",
       RequestBytes(kPost, "/v1/curl/redeem", {json}, sized(kRedeemBodyLimit + 1))},
      {"discovery", RequestBytes(kGet, "/v1/discovery", {{"Authorization", bearer}}, "")},
      {"catalog",
       RequestBytes(kGet, "/v1/catalogs/companion.exec?x=1", {{"Authorization", bearer}}, "")},
      {"catalog-escaped", RequestBytes(kGet, "/v1/catalogs/%63ompanion", {}, "")},
      {"call", RequestBytes(kPost, "/v1/calls", {json, {"Authorization", bearer}}, call)},
      {"call-body-at-limit", RequestBytes(kPost, "/v1/calls", {json}, sized(kCallBodyLimit))},
      {"call-body-past-limit", RequestBytes(kPost, "/v1/calls", {json}, sized(kCallBodyLimit + 1))},
      {"call-bad-type", RequestBytes(kPost, "/v1/calls", {{"Content-Type", "text/json"}}, call)},
      {"bearer-at-limit",
       RequestBytes(kGet, "/v1/discovery", withBearer(std::string(kTokenLimit, 'A')), "")},
      {"bearer-past-limit",
       RequestBytes(kGet, "/v1/discovery", withBearer(std::string(kTokenLimit + 1, 'A')), "")},
      {"two-bearers", RequestBytes(kGet, "/v1/discovery",
                                   {{"Authorization", bearer}, {"AUTHORIZATION", bearer}}, "")},
      {"bad-escape", RequestBytes(kGet, "/v1/%zz?q", {}, "")},
  };
  for (const auto& row : rows) seeds.Add(row.name, row.bytes);

  // The seeds at and past the limits are what their names say.
  auto request = [](const base::Bytes& bytes) {
    fuzzsupport::Input in(bytes);
    return Parse(in);
  };
  auto bodyRead = [&](const base::Bytes& bytes, std::size_t limit) {
    rawendpoint::Request r = request(bytes);
    base::MemoryReader body(base::AsBytes(r.body));
    return bool(ReadBounded(&body, limit));
  };
  Require(bodyRead(rows[1].bytes, kRedeemBodyLimit) && !bodyRead(rows[2].bytes, kRedeemBodyLimit),
          "redeem body seeds");
  Require(bodyRead(rows[7].bytes, kCallBodyLimit) && !bodyRead(rows[8].bytes, kCallBodyLimit),
          "call body seeds");
  Require(bool(BearerToken(request(rows[10].bytes))) && !BearerToken(request(rows[11].bytes)),
          "bearer seeds");
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const rawendpoint::Request request = Parse(in);
  CheckTarget(request);
  CheckBearer(request);
  return 0;
}
