#include "companion/cspidentity/public_id.h"

#include <fmt/format.h>

#include <array>

namespace cspidentity {

base::Error PublicID::Validate() const {
  if (value_ < kMinPublicID || value_ > kMaxPublicID) return ErrPublicID;
  return {};
}

std::string PublicID::Wire() const { return fmt::format("{:09d}", value_); }

std::string PublicID::String() const {
  std::string wire = Wire();
  if (wire.size() != 9) return wire;
  return wire.substr(0, 3) + ' ' + wire.substr(3, 3) + ' ' + wire.substr(6, 3);
}

void PrintTo(PublicID id, std::ostream* os) { *os << id.Wire(); }

std::ostream& operator<<(std::ostream& os, PublicID id) {
  PrintTo(id, &os);
  return os;
}

base::Result<PublicID> ParsePublicID(std::string_view text) {
  std::array<char, 9> joined{};
  std::string_view digits = text;
  if (text.size() == 11) {
    if (text[3] != ' ' || text[7] != ' ') return base::Fail(ErrPublicIDGrouping);
    for (std::size_t i = 0, j = 0; i < 11; ++i)
      if (i != 3 && i != 7) joined[j++] = text[i];
    digits = std::string_view(joined.data(), joined.size());
  }
  if (digits.size() != 9) return base::Fail(ErrPublicIDLength);
  std::uint32_t value = 0;
  for (char c : digits) {
    // Bytes of multi-byte characters are above 0x7F and so never digits.
    if (c < '0' || c > '9') return base::Fail(ErrPublicIDDigit);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');  // nine digits fit in 32 bits
  }
  PublicID id(value);
  if (base::Error err = id.Validate()) return base::Fail(err);
  return id;
}

PublicID randomPublicID(base::Random& random) {
  constexpr std::uint32_t kRange = kMaxPublicID - kMinPublicID + 1;  // 900000000
  constexpr std::uint32_t kLimit = 4 * kRange;                       // largest multiple below 2^32
  for (;;) {
    std::array<std::uint8_t, 4> b;
    random.Fill(b);
    std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                      (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    if (v >= kLimit) continue;
    return PublicID(kMinPublicID + v % kRange);
  }
}

}  // namespace cspidentity
