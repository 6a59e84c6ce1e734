#include "companion/cspwormhole/words.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "companion/cspwormhole/word_tables.h"
#include "companion/cspwormhole/wordlist_data.h"

namespace cspwormhole {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool AllLetters(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

WordTables Build() {
  WordTables t;
  for (std::string_view line : Split(wordlist_data::kEFFLargeWordlist, '\n')) {
    line = Trim(line);
    if (!AllLetters(line)) continue;
    t.mobileIndex.emplace(line, std::uint32_t(t.mobile.size()));
    t.mobile.push_back(line);
  }
  for (std::size_t b = 0; b < wordlist_data::kPGPWords.size(); ++b) {
    const auto& p = wordlist_data::kPGPWords[b];
    t.evenWord.push_back(p.even);
    t.oddWord.push_back(p.odd);
    t.evenByte.emplace(p.even, std::uint8_t(b));
    t.oddByte.emplace(p.odd, std::uint8_t(b));
  }
  return t;
}

// A uniform draw in [0, n) by rejection from 32-bit values.
std::uint32_t Uniform(base::Random& random, std::uint32_t n) {
  const std::uint32_t bound =
      std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % n;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    random.Fill(b);
    std::uint32_t v =
        std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    if (v < bound) return v % n;
  }
}

}  // namespace

const WordTables& Tables() {
  static const WordTables tables = Build();
  return tables;
}

base::Result<std::string> NewMobileStylePassword(base::Random& random) {
  const auto& t = Tables();
  if (t.mobile.empty()) return std::unexpected(ErrPasswordWordsUnavailable);
  const auto L = std::uint32_t(t.mobile.size());
  std::uint32_t i = Uniform(random, L);
  std::uint32_t n = Uniform(random, 1000);
  std::uint32_t j = Uniform(random, L);
  std::string digits = std::to_string(n);
  digits.insert(0, 3 - digits.size(), '0');
  return std::string(t.mobile[i]) + "-" + digits + "-" + std::string(t.mobile[j]);
}

bool IsMobileStylePassword(std::string_view text) {
  if (text.size() < 9 || text.size() > 64) return false;
  auto parts = Split(text, '-');
  if (parts.size() != 3 || parts[1].size() != 3) return false;
  if (!std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const auto& idx = Tables().mobileIndex;
  return idx.contains(parts[0]) && idx.contains(parts[2]);
}

bool ValidNameplate(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> ShortenWormholeCode(std::string_view code) {
  const auto& t = Tables();
  auto parts = Split(code, '-');
  if (parts.size() != 6 || !ValidNameplate(parts[0])) return std::nullopt;
  std::uint64_t v = 0;
  for (int k = 0; k < 5; ++k) {
    const auto& table = k % 2 == 0 ? t.oddByte : t.evenByte;
    auto it = table.find(parts[std::size_t(k) + 1]);
    if (it == table.end()) return std::nullopt;
    v = v * 256 + it->second;
  }
  const std::uint64_t L = t.mobile.size();
  if (v >= L * L * L) return std::nullopt;
  return std::string(parts[0]) + "-" + std::string(t.mobile[v / L / L]) + "-" +
         std::string(t.mobile[(v / L) % L]) + "-" + std::string(t.mobile[v % L]);
}

base::Result<std::string> ExpandDisplayCode(std::string_view code) {
  const auto& t = Tables();
  std::string lower(Trim(code));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  auto parts = Split(lower, '-');
  if (parts.size() != 4 || !ValidNameplate(parts[0])) return std::unexpected(ErrCodeFormat);
  const std::uint64_t L = t.mobile.size();
  std::uint64_t v = 0;
  for (int k = 1; k <= 3; ++k) {
    auto it = t.mobileIndex.find(parts[std::size_t(k)]);
    if (it == t.mobileIndex.end()) return std::unexpected(ErrCodeUnknownWord);
    v = v * L + it->second;
  }
  std::array<std::string_view, 5> words;
  for (int k = 4; k >= 0; --k) {
    auto b = std::uint8_t(v & 0xff);
    v >>= 8;
    words[std::size_t(k)] = k % 2 == 1 ? t.evenWord[b] : t.oddWord[b];
  }
  std::string out(parts[0]);
  for (auto w : words) out += "-" + std::string(w);
  return out;
}

bool ValidDisplayCode(std::string_view text) {
  return !text.empty() && text.size() <= 80 && ExpandDisplayCode(text).has_value();
}

}  // namespace cspwormhole
