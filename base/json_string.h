// One JSON string, written the one way every JSON writer of ours writes
// strings: the lenient classic writer (classic_json.h), the writer for bytes
// that are hashed, signed or compared (cspwire/json_writer.h) and the
// application layer's document writer (cspapplication/writer.h). The
// canonical (RFC 8785) writer keeps its own escapes and does not use it.
//
// The form, byte for byte:
//   - the text between double quotes;
//   - `"` and `\` escaped with a backslash;
//   - the short escapes \b \f \n \r \t; every other control character
//     U+0000..U+001F as \u00 and two lower-case hexadecimal digits;
//   - "<", ">" and "&" as \u003c, \u003e and \u0026, and U+2028 and U+2029 as
//     \u2028 and \u2029, so that the text can sit inside markup or a script
//     unchanged;
//   - everything else (U+007F, "/" and all other non-ASCII characters
//     included) as its UTF-8;
//   - a byte that does not begin a well-formed UTF-8 sequence (Unicode's table
//     of well-formed sequences: no overlong forms, no surrogates, nothing above
//     U+10FFFF, no truncated sequence) is replaced by U+FFFD, written as its
//     UTF-8 (EF BF BD), one U+FFFD per such byte; reading resumes at the next
//     byte. The result is therefore always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends `text` as one JSON string (quotes included) in the form above.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace base
