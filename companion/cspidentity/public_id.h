// Public IDs: the nine-digit number by which a party is known inside its realm.
//
// A valid public ID lies in 100000000 to 999999999, so it always has exactly
// nine decimal digits and never begins with 0. It travels as those nine digits
// (Wire) and is shown to people in three groups of three (String).
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "companion/cspwire/cbor.h"

namespace cspidentity {

inline constexpr std::uint32_t kMinPublicID = 100000000;
inline constexpr std::uint32_t kMaxPublicID = 999999999;

inline const base::FixedError ErrPublicID{"public ID rejected"};
inline const base::FixedError ErrPublicIDGrouping{"public ID grouping rejected"};
inline const base::FixedError ErrPublicIDLength{"public ID length rejected"};
inline const base::FixedError ErrPublicIDDigit{"public ID digit rejected"};

// An unsigned 32-bit number; the default value 0 is not a valid public ID.
class PublicID {
 public:
  constexpr PublicID() = default;
  constexpr explicit PublicID(std::uint32_t value) : value_(value) {}

  constexpr std::uint32_t value() const { return value_; }

  // No error when the number lies in 100000000 to 999999999, else ErrPublicID.
  base::Error Validate() const;

  // The number as decimal digits, zero-padded on the left to nine ("%09u"); for a
  // valid ID simply its nine digits.
  std::string Wire() const;

  // The nine digits in three groups separated by one space ("123 456 789", 11
  // characters). A number whose wire form is not nine digits long is shown as
  // its wire form.
  std::string String() const;

  friend constexpr auto operator<=>(PublicID, PublicID) = default;

 private:
  std::uint32_t value_ = 0;
};

void PrintTo(PublicID id, std::ostream* os);
std::ostream& operator<<(std::ostream& os, PublicID id);

// Reads either the wire form (nine ASCII digits) or the display form (eleven
// bytes: three digits, a space, three digits, a space, three digits) and
// nothing else: no other separator, no surrounding white space, no sign.
// Errors, checked in this order: ErrPublicIDGrouping (eleven bytes without
// spaces at bytes 3 and 7), ErrPublicIDLength (not nine digits once grouped),
// ErrPublicIDDigit (a byte that is not "0" to "9"), ErrPublicID (below
// 100000000).
base::Result<PublicID> ParsePublicID(std::string_view text);

// A uniformly drawn valid public ID. Reads 4 bytes at a time as a big-endian
// number v and draws again while v >= 3600000000, so that 100000000 + v mod
// 900000000 favours no ID. Never fails: the random source itself never does.
PublicID randomPublicID(base::Random& random = base::SystemRandom());

}  // namespace cspidentity

// A PublicID is written as a plain CBOR unsigned integer; larger numbers than
// 32 bits are refused while decoding.
template <>
struct cspwire::CborCodec<cspidentity::PublicID> {
  static void Encode(CborWriter& w, const cspidentity::PublicID& v) { w.Uint(v.value()); }
  static bool Decode(CborReader& r, cspidentity::PublicID& v) {
    std::uint32_t raw = 0;
    if (!CborCodec<std::uint32_t>::Decode(r, raw)) return false;
    v = cspidentity::PublicID(raw);
    return true;
  }
  static bool IsEmpty(const cspidentity::PublicID& v) { return v.value() == 0; }
};
