// The one quoting of texts inside the bridge's messages: a path or a name
// shown in an error is written in double quotes, with backslash escapes for
// the quote, the backslash and every character that does not print, so that
// a hostile name can neither end the quoted text nor hide in it.
//
//   Quote("a\"b\n")   -> "\"a\\\"b\\n\""
//
// Escapes: \a \b \f \n \r \t \v \\ \" by name; other controls below U+0020
// and U+007F as \xNN; other characters that do not print (format, separator
// other than the ASCII space, private use, unassigned) as \uNNNN or
// \UNNNNNNNN; each byte that is not part of valid UTF-8 as \xNN. Hex digits
// are lower case. Letters, marks, numbers, punctuation, symbols and the ASCII
// space are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace filetransfer {

std::string Quote(std::string_view text);

}  // namespace filetransfer
