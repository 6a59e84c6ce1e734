#include "companion/cspproducttrust/decoded_value.h"

#include "base/encoding.h"
#include "companion/cspproducttrust/embedded_trust.h"

namespace cspproducttrust {

DecodedValue::DecodedValue(base::ByteView bytes) : bytes_(bytes) {}

DecodedValue::~DecodedValue() { Release(); }

DecodedValue& DecodedValue::operator=(DecodedValue&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void DecodedValue::Release() {
  if (bytes_.empty()) return;
  base::Wipe(bytes_.mutable_view());
  bytes_.Clear();
}

base::Result<DecodedValue> decode(std::string_view text, std::size_t limit) {
  // The unpadded base64 length of `limit` bytes: 4 * limit / 3, rounded up.
  if (text.empty() || limit < 1 || text.size() > (4 * limit + 2) / 3)
    return base::Fail(ErrEmbeddedValue);
  auto bytes = base::DecodeBase64urlStrict(text, limit);
  if (!bytes) return base::Fail(ErrEmbeddedValue);
  DecodedValue out(*bytes);
  base::Wipe(*bytes);
  if (out.size() < 1 || out.size() > limit) return base::Fail(ErrEmbeddedValue);
  return out;
}

}  // namespace cspproducttrust
