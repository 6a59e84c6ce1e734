// Strict unpadded base64url (RFC 4648 section 5) for picture bytes; internal
// to this package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace csppresentation {

// Unpadded base64url of `data`.
std::string EncodeBase64url(base::ByteView data);

// The bytes of `text` when it is unpadded base64url of at most `maxBytes`
// bytes: only A-Z, a-z, 0-9, "-" and "_", no "=", no white space, a length that
// is not 1 more than a multiple of 4, and zero unused bits in the last
// character. The bound is checked before anything is allocated.
std::optional<base::Bytes> DecodeBase64urlStrict(std::string_view text, std::size_t maxBytes);

}  // namespace csppresentation
