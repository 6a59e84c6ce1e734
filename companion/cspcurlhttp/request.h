// The request rules of the pinned-curl HTTPS front: how a request that the
// raw endpoint's HTTP layer has read is taken apart before any credential or
// application is looked at.
//
//   - Every reply carries the no-store headers (SecurityHeaders), set before
//     anything else so that no path can forget them.
//   - The method is compared exactly and the decoded path exactly; the query
//     is kept apart, undecoded (SplitTarget), and an absolute-form target
//     routes as its path. HEAD is a method of its own and matches no route.
//   - The bearer is the one "Authorization" line (names compared without
//     regard to case, every line counted): "QS-Curl ", one space, and an
//     unpadded base64url token of 1 to 16384 bytes (BearerToken).
//   - Bodies are read from the HTTP layer only up to one byte past a limit
//     (ReadBounded), after the head has been judged; a body that is too long
//     is wiped, not truncated.
//
// Replies are plain text with the message and a line feed (ErrorReply). No
// function here logs a header value or a body.
//
// Usage sketch, inside a ReplyHandler:
//
//   rawendpoint::Response r;
//   auto target = SplitTarget(request.target);
//   Routed routed = target ? RouteRequest(request.method, *target, request)
//                          : Routed{Route::kNotFound, {}};
//   switch (routed.route) { ... }
//   SecurityHeaders(r);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "companion/rawendpoint/http_server.h"

namespace cspcurlhttp {

inline const base::FixedError ErrBearerUnavailable{"pinned Curl bearer unavailable"};
inline const base::FixedError ErrBodyUnavailable{"request body unavailable"};
inline const base::FixedError ErrBodyRejected{"request body rejected"};
inline const base::FixedError ErrTargetRejected{"request target rejected"};

inline constexpr std::size_t kRedeemBodyLimit = 16384;
inline constexpr std::size_t kCallBodyLimit = 60000;
inline constexpr std::size_t kTokenLimit = 16384;
inline constexpr std::string_view kBearerScheme = "QS-Curl ";

// Sets "Cache-Control: no-store", "Pragma: no-cache" and
// "X-Content-Type-Options: nosniff", replacing any earlier value of those
// names (compared without regard to case).
void SecurityHeaders(rawendpoint::Response& response);

// A plain-text reply: `status`, "text/plain; charset=utf-8", the message and
// a line feed; with the security headers.
rawendpoint::Response ErrorReply(unsigned status, std::string_view message);

// The decimal text of a length ("0" for none).
std::string IntegerString(std::size_t n);

// The values of every field named `name` (without regard to case), in order.
std::vector<std::string> FieldValues(const rawendpoint::Request& request, std::string_view name);

// The first "Content-Type" value is exactly "application/json".
bool ExactJSONContentType(const rawendpoint::Request& request);

// No transfer coding, a declared length of 0 (or none) and no body bytes.
bool EmptyRequestBody(const rawendpoint::Request& request);

// The body when it has 1 to `limit` bytes: at most limit + 1 bytes are
// read, into one buffer sized for them. ErrBodyUnavailable without a body
// or for a limit of 0; ErrBodyRejected (what was read wiped) for a body
// that is empty, above the limit, or whose read fails or ends without EOF.
base::Result<std::string> ReadBounded(base::Reader* body, std::size_t limit);

// A request target taken apart: the percent-decoded path and the raw query
// (without its "?"); `hasQuery` tells "/x?" from "/x".
struct Target {
  std::string path;
  std::string rawQuery;
  bool hasQuery = false;
};
// An origin-form target ("/" followed by a path), or an absolute-form one
// ("http://" or "https://", in any case, a host without user information,
// then the origin form, an empty path being "/"), whose host is not
// looked at. ErrTargetRejected for any other form, a bad percent escape or
// an escaped NUL.
base::Result<Target> SplitTarget(std::string_view target);

// The bytes the bearer token decodes to (the caller wipes them), or
// ErrBearerUnavailable: not exactly one "Authorization" line, not the scheme
// in this case with one space, a token that is empty, above 16384 bytes,
// holds white space or is not unpadded base64url. The header's value is
// read in place: no copy of it is made.
base::Result<base::Bytes> BearerToken(const rawendpoint::Request& request);

enum class Route {
  kRedeem,       // POST /v1/curl/redeem
  kDiscovery,    // GET /v1/discovery
  kCatalog,      // GET /v1/catalogs/<identifier>
  kCall,         // POST /v1/calls with the exact JSON content type
  kCallBadType,  // POST /v1/calls with any other content type: 400
  kNotFound,     // anything else, a refused catalog identifier included
};
struct Routed {
  Route route = Route::kNotFound;
  std::string catalogID;  // kCatalog only
};
// The first route that matches the exact method and decoded path.
Routed RouteRequest(const rawendpoint::Request& request, const Target& target);

}  // namespace cspcurlhttp
