#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character of a 64-character alphabet, -1 for the others.
constexpr std::array<std::int8_t, 256> MakeTable(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
  return t;
}
constexpr auto kTable = MakeTable(kAlphabet);
constexpr auto kStdTable = MakeTable(kStdAlphabet);

// `data` in the characters of a 2^bits-character alphabet (5 bits for base32,
// 6 for base64), without padding: each character carries the next `bits` bits,
// the last one filled up with zero bits.
std::string EncodeChars(ByteView data, const char* alphabet, int bits) {
  const std::uint32_t mask = (1u << bits) - 1;
  std::string out;
  // The padded length, so that base64's "=" fits without growing the string.
  out.reserve((data.size() * 8 + bits - 1) / bits + 3);
  std::uint32_t buffer = 0;
  int held = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out.push_back(alphabet[(buffer >> held) & mask]);
    }
  }
  if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & mask]);
  return out;
}

// Decodes unpadded characters of `table`'s alphabet into `length` bytes; the
// bits left over must be zero. Partial output is wiped on failure.
std::optional<Bytes> DecodeChars(std::string_view chars, const std::array<std::int8_t, 256>& table,
                                 std::size_t length) {
  Bytes out;
  out.reserve(length);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : chars) {
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      Wipe(out);
      return std::nullopt;
    }
    buffer = (buffer << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // The bits left over belong to no byte and must be zero.
  if ((buffer & ((1u << bits) - 1)) != 0) {
    Wipe(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string EncodeBase32(ByteView data) { return EncodeChars(data, kBase32Alphabet, 5); }

std::string EncodeBase64url(ByteView data) { return EncodeChars(data, kAlphabet, 6); }

std::optional<Bytes> DecodeBase64urlStrict(std::string_view text, std::size_t maxBytes) {
  if (text.size() % 4 == 1) return std::nullopt;
  const std::size_t length = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  if (length > maxBytes) return std::nullopt;
  return DecodeChars(text, kTable, length);
}

std::string EncodeBase64(ByteView data) {
  std::string out = EncodeChars(data, kStdAlphabet, 6);
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<Bytes> DecodeBase64Strict(std::string_view text, std::size_t maxBytes) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t length = text.size() / 4 * 3 - padding;
  if (length > maxBytes) return std::nullopt;
  // A "=" left in the characters (padding before the end) is not in the alphabet.
  return DecodeChars(text.substr(0, text.size() - padding), kStdTable, length);
}

}  // namespace base
