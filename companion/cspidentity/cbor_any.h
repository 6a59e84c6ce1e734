// One CBOR data item of any kind, for shape checks of embedded encodings whose
// records are read elsewhere. Decoded under the codec's usual limits (depth,
// sizes, no tags, no indefinite lengths); map keys of nested maps must be in
// canonical order, which the re-encoding compare of UnmarshalExact cannot see
// because pairs are kept in the order read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "companion/cspwire/cbor.h"

namespace cspidentity {

struct CborAny {
  enum class Kind : std::uint8_t {
    kUint,
    kNegative,
    kBytes,
    kText,
    kArray,
    kMap,
    kBool,
    kNull,
    kFloat
  };
  Kind kind = Kind::kNull;
  std::uint64_t uint = 0;
  std::int64_t negative = 0;
  double real = 0;
  bool boolean = false;
  base::Bytes bytes;
  std::string text;
  std::vector<CborAny> items;  // array elements, or map keys and values alternating
};

}  // namespace cspidentity

template <>
struct cspwire::CborCodec<cspidentity::CborAny> {
  static void Encode(CborWriter& w, const cspidentity::CborAny& v);
  static bool Decode(CborReader& r, cspidentity::CborAny& v);
  static bool IsEmpty(const cspidentity::CborAny& v) {
    return v.kind == cspidentity::CborAny::Kind::kNull;
  }
};
