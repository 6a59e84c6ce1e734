// Small text rules shared by the account-issued registry documents: strict
// unpadded base64url fields and canonical UUID texts.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace cspconnectioninfo {

// The bytes `text` encodes: strict unpadded base64url (no "=", no non-zero
// trailing bits; a text longer than twice `limit` is refused before decoding),
// 1 to `limit` bytes, and encoding them again gives back `text` exactly.
// Errors: cspidentity::ErrAccountAuthority.
base::Result<base::Bytes> delegationBytes(std::string_view text, std::size_t limit);

// Exactly 36 characters, "-" at the 9th, 14th, 19th and 24th, 0-9 or a-f
// everywhere else (no version or variant check).
bool delegationUUID(std::string_view text);

}  // namespace cspconnectioninfo
