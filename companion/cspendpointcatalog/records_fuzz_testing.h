// For this package's fuzz targets: arbitrary bytes decoded exactly as a
// stored record.
#pragma once

#include "base/bytes.h"
#include "companion/cspwire/cbor.h"

namespace cspendpointcatalog::fuzzing {

// True when `input` decodes exactly into `record`; traps when what decoded
// does not re-encode to the same bytes.
template <typename T>
bool DecodeSame(base::ByteView input, T& record) {
  if (cspwire::UnmarshalExact(input, record)) return false;
  auto again = cspwire::Marshal(record);
  if (!again || base::Bytes(input.begin(), input.end()) != *again) __builtin_trap();
  return true;
}

}  // namespace cspendpointcatalog::fuzzing
