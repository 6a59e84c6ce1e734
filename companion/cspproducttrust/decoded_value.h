// One decoded embedded value: bytes that live only while a call runs and are
// overwritten with zeros when it ends, on every path. Package-internal.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace cspproducttrust {

class DecodedValue {
 public:
  DecodedValue() = default;
  explicit DecodedValue(base::ByteView bytes);
  ~DecodedValue();
  DecodedValue(DecodedValue&& other) noexcept = default;
  DecodedValue& operator=(DecodedValue&& other) noexcept;
  DecodedValue(const DecodedValue&) = delete;
  DecodedValue& operator=(const DecodedValue&) = delete;

  base::ByteView view() const { return bytes_.view(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  void Release();
  base::SecretBytes bytes_;
};

// Strict unpadded base64url of 1 to `limit` bytes; a text longer than the
// unpadded length of `limit` bytes is refused before decoding. Errors:
// ErrEmbeddedValue.
base::Result<DecodedValue> decode(std::string_view text, std::size_t limit);

}  // namespace cspproducttrust
