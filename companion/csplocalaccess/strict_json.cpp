#include "companion/csplocalaccess/strict_json_internal.h"

namespace csplocalaccess::internal {

bool WithinDialogDepth(std::string_view data) {
  int open = 0;  // containers around the next value
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '}' || c == ']') {
      --open;
      continue;
    }
    // Any other byte begins a value, a member name (whose value is as deep) or
    // separates them: inside a container at depth 8 each of those means a
    // value at depth 9.
    if (open > kMaxDialogDepth) return false;
    if (c == '{' || c == '[') {
      ++open;
    } else if (c == '"') {
      for (++i; i < data.size() && data[i] != '"'; ++i)
        if (data[i] == '\\') ++i;
    }
  }
  return true;
}

std::string CompactJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
    if (c != '"') continue;
    for (++i; i < raw.size(); ++i) {
      const char s = raw[i];
      if (s == '\\' && i + 1 < raw.size()) {
        out.push_back(s);
        out.push_back(raw[++i]);
      } else if (s == '<') {
        out += "\\u003c";
      } else if (s == '>') {
        out += "\\u003e";
      } else if (s == '&') {
        out += "\\u0026";
      } else if (raw.substr(i, 3) == "\xE2\x80\xA8") {
        out += "\\u2028";
        i += 2;
      } else if (raw.substr(i, 3) == "\xE2\x80\xA9") {
        out += "\\u2029";
        i += 2;
      } else {
        out.push_back(s);
        if (s == '"') break;
      }
    }
  }
  return out;
}

}  // namespace csplocalaccess::internal
