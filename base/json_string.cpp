#include "base/json_string.h"

#include <cstddef>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether an ASCII byte is written other than as itself.
constexpr bool Escaped(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

void AppendUnicodeEscape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

void AppendASCIIEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      AppendUnicodeEscape(out, c);
      return;
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  // Bytes written as themselves are appended a run at a time: `plain` is the
  // start of the run not yet appended.
  std::size_t plain = 0;
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.data() + plain, i - plain); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (Escaped(c)) {
        flush();
        AppendASCIIEscape(out, c);
        plain = i + 1;
      }
      ++i;
      continue;
    }
    std::size_t next = i;
    char32_t cp;
    if (!DecodeUTF8(text, next, cp)) {
      flush();
      out += kReplacement;
      plain = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      AppendUnicodeEscape(out, cp);
      plain = next;
    }
    i = next;
  }
  flush();
  out.push_back('"');
}

}  // namespace base
