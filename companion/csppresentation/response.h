// The account service's reply to a presentation request.
//
// The reply body is one JSON object, at most 196608 bytes:
//
//   {"version": 1, "request_id": "<the id sent>", "presentation": "<compact form>",
//    "images": {"avatar": null or "<base64url>", "company_logo": null or "<base64url>"}}
//
// with exactly these members, none of the four top-level ones null, and each
// picture either null or the unpadded base64url (RFC 4648 section 5, strict and
// canonical) of 1 to 65536 bytes.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csppresentation/package.h"

namespace csppresentation {

inline constexpr std::size_t kMaxResponseBytes = 196608;
inline constexpr std::size_t kMaxImageText = 87382;  // unpadded base64url of 65536 bytes

// True for lower-case UUID text: 36 bytes, "-" at 8, 13, 18 and 23, otherwise
// only 0-9 and a-f.
bool canonicalUUID(std::string_view text);

// The package that a reply `body` carries, for a request sent with the
// identifier `requestID`, which must be canonicalUUID text (checked before the
// body is looked at) and equal the reply's "request_id" byte for byte.
// ErrPresentation for every refusal.
base::Result<Package> ParseResponse(base::ByteView body, std::string_view requestID);

}  // namespace csppresentation
