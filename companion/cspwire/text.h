// Text and key rules shared by every signed body.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"

namespace cspwire {

// True when `text`, read as UTF-8, is already in Unicode normalisation form C.
// Does not check the UTF-8 itself: callers check it first.
bool IsNFC(std::string_view text);

// True when `text` is valid UTF-8, in Unicode normalisation form C, between
// minimum and maximum bytes long (inclusive), and free of control characters
// (category Cc: U+0000..U+001F, U+007F, U+0080..U+009F). Checked in that order.
bool validText(std::string_view text, std::size_t minimum, std::size_t maximum);

// True when `key` is 32 bytes, not all zero, decodes to a point of the
// Edwards25519 curve, re-encodes to exactly the same bytes, and is not of small
// order (the point times the cofactor 8 is not the identity).
bool CanonicalEd25519PublicKey(base::ByteView key);

// True when `text` is lower-case UUID text: exactly 36 bytes, "-" at offsets
// 8, 13, 18 and 23, and 0-9 or a-f everywhere else (no version or variant check).
bool CanonicalUUID(std::string_view text);

}  // namespace cspwire
