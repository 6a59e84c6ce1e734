// Text helpers shared by the name rules (not part of the package's contract).
#pragma once

#include <unicode/unistr.h>

#include <string>
#include <string_view>

namespace filetransfer::internal {

// UTF-8 to UTF-16, each byte outside valid UTF-8 read as one U+FFFD.
icu::UnicodeString DecodeLossy(std::string_view text);

// NFC of `text`.
icu::UnicodeString NFC(const icu::UnicodeString& text);

std::string ToUTF8(const icu::UnicodeString& text);

// Removes the last whole character (code point, or one invalid byte).
void DropLastCharacter(std::string& text);

}  // namespace filetransfer::internal
