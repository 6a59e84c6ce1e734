#include "companion/accountsignin/form.h"

#include <algorithm>

#include "companion/accountsignin/credentials.h"

namespace accountsignin {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void Encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded text is never longer than the escaped one: room for it up
// front, so that no grown-out buffer is left with part of a code in it. What
// a refused text decoded to is wiped.
std::optional<std::string> Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      const int hi = i + 2 < s.size() ? Hex(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        wipeText(out);
        return std::nullopt;
      }
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void Wipe(FormValues& values) {
  for (auto& [name, value] : values) {
    wipeText(name);
    wipeText(value);
  }
}

}  // namespace

std::string EncodeForm(const FormValues& values) {
  // Room for the worst case up front: a growing buffer would leave copies of
  // the values (codes, verifiers, refresh tokens) behind.
  std::size_t most = 0;
  for (const auto& [k, v] : values) most += 3 * (k.size() + v.size()) + 2;
  std::string out;
  out.reserve(most);
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    Encode(out, k);
    out += '=';
    Encode(out, v);
  }
  return out;
}

std::optional<FormValues> DecodeForm(std::string_view text) {
  FormValues out;
  // One pair per "&" at most: the list never grows out of its buffer.
  out.reserve(std::size_t(std::count(text.begin(), text.end(), '&')) + 1);
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      Wipe(out);
      return std::nullopt;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = Decode(pair.substr(0, eq));
    auto value = Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (key) wipeText(*key);
      if (value) wipeText(*value);
      Wipe(out);
      return std::nullopt;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace accountsignin
