#include "companion/cspproducttrust/decoded_value.h"

#include <algorithm>
#include <atomic>

#include "base/encoding.h"
#include "companion/cspproducttrust/decoded_value_probe.h"
#include "companion/cspproducttrust/embedded_trust.h"

namespace cspproducttrust {
namespace {

// The test probe: off unless a test starts it.
std::atomic<bool> probing{false};
std::atomic<std::size_t> decodedCount{0}, releasedCount{0}, notWipedCount{0};

}  // namespace

DecodedValue::DecodedValue(base::ByteView bytes) : bytes_(bytes) {
  if (probing.load()) decodedCount.fetch_add(1);
}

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
  if (probing.load()) {
    releasedCount.fetch_add(1);
    const auto v = bytes_.view();
    if (!std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; }))
      notWipedCount.fetch_add(1);
  }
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

namespace testing {

void StartDecodedValueProbe() {
  decodedCount = 0;
  releasedCount = 0;
  notWipedCount = 0;
  probing = true;
}

DecodedValueCounts StopDecodedValueProbe() {
  probing = false;
  return {decodedCount.load(), releasedCount.load(), notWipedCount.load()};
}

}  // namespace testing
}  // namespace cspproducttrust
