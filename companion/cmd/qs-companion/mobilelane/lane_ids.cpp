#include "companion/cmd/qs-companion/mobilelane/lane_ids.h"

namespace mobilelane {
namespace {

bool AlphaNumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool ValidLaneIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 128 || !AlphaNumeric(text[0])) return false;
  for (char c : text.substr(1))
    if (!AlphaNumeric(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  return true;
}

bool ValidLaneToken(std::string_view text) {
  if (text.size() != 43) return false;
  for (char c : text)
    if (!AlphaNumeric(c) && c != '_' && c != '-') return false;
  return true;
}

std::optional<std::uint64_t> ParsePositiveDecimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 20 || digits[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, std::uint64_t(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> mobileProductLaneSequenceID(std::string_view text,
                                                         std::string_view prefix) {
  if (text.size() <= prefix.size() + 1 || text.substr(0, prefix.size()) != prefix ||
      text[prefix.size()] != ':')
    return std::nullopt;
  return ParsePositiveDecimal(text.substr(prefix.size() + 1));
}

}  // namespace mobilelane
