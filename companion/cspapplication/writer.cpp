#include "companion/cspapplication/writer.h"

#include <algorithm>

namespace cspapplication {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

}  // namespace

void AppendCompactJSON(std::string& out, std::string_view raw) {
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\\') {  // an escape stays as written
      out.push_back('\\');
      if (++i < raw.size()) out.push_back(raw[i]);
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back('"');
    } else if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, c);
    } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void JSONObjectWriter::String(std::string_view name, std::string_view value) {
  std::string v;
  AppendJSONString(v, value);
  members_.emplace_back(name, std::move(v));
}

void JSONObjectWriter::Bool(std::string_view name, bool value) {
  members_.emplace_back(name, value ? "true" : "false");
}

void JSONObjectWriter::Uint(std::string_view name, unsigned long long value) {
  members_.emplace_back(name, std::to_string(value));
}

void JSONObjectWriter::Null(std::string_view name) { members_.emplace_back(name, "null"); }

void JSONObjectWriter::Value(std::string_view name, std::string value) {
  members_.emplace_back(name, std::move(value));
}

void JSONObjectWriter::Raw(std::string_view name, std::string_view raw) {
  std::string v;
  AppendCompactJSON(v, raw);
  members_.emplace_back(name, std::move(v));
}

std::string JSONObjectWriter::Finish() {
  std::sort(members_.begin(), members_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJSONString(out, members_[i].first);
    out.push_back(':');
    out += members_[i].second;
  }
  out.push_back('}');
  members_.clear();
  return out;
}

}  // namespace cspapplication
