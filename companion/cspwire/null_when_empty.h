// A list or byte string whose empty value is stored as CBOR null.
//
// Records that use it (the supervisor's, the curl descriptors) write "nothing"
// as null, never as an empty array or an empty byte string, so that one value
// has one encoding. The exact decoder accepts null (read as empty) and refuses
// a present empty item, because it re-encodes to null and no longer matches
// the input.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "companion/cspwire/cbor.h"

namespace cspwire {

// T is std::vector<...> or base::Bytes; the wrapper is used like T itself.
template <typename T>
struct NullWhenEmpty : T {
  using T::T;
  NullWhenEmpty() = default;
  NullWhenEmpty(T value) : T(std::move(value)) {}
};

template <typename T>
struct CborCodec<NullWhenEmpty<T>> {
  static void Encode(CborWriter& w, const NullWhenEmpty<T>& v) {
    if (v.empty()) {
      w.Null();
    } else if constexpr (std::is_same_v<T, base::Bytes>) {
      w.ByteString(v);
    } else {
      CborCodec<T>::Encode(w, v);
    }
  }
  static bool Decode(CborReader& r, NullWhenEmpty<T>& v) {
    v.clear();
    if (r.PeekNull()) return true;
    if constexpr (std::is_same_v<T, base::Bytes>)
      return r.ReadByteString(v);
    else
      return CborCodec<T>::Decode(r, v);
  }
  static bool IsEmpty(const NullWhenEmpty<T>& v) { return v.empty(); }
};

}  // namespace cspwire
