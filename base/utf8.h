// UTF-8 validation and decoding (RFC 3629: shortest forms only, no surrogates,
// nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

bool ValidUTF8(std::string_view text);

// Decodes the code point starting at text[pos] and advances pos. Returns false
// (pos unchanged) at an invalid or truncated sequence.
bool DecodeUTF8(std::string_view text, std::size_t& pos, char32_t& codePoint);

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF; the caller keeps
// surrogates out) to `out`.
void AppendUTF8(std::string& out, char32_t codePoint);

}  // namespace base
