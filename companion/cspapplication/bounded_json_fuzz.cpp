// Feeds arbitrary bytes to the bounded I-JSON reader and checks the canonical
// writer on whatever it accepts: the canonical text reads back, and writing it
// again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/cspapplication/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The exact-integer rule only ever refuses more.
  auto exact = cspapplication::parseJSON(text, cspapplication::IntegerRule::kExactIntegers);
  auto value = cspapplication::parseJSON(text);
  if (exact && !value) __builtin_trap();
  if (!value) return 0;
  std::string canonical;
  cspapplication::appendJCS(canonical, *value);
  // Numbers can grow in their canonical form ("1e20" has 21 digits), past the
  // reader's byte bound.
  if (canonical.size() > cspapplication::kMaxJSONBytes) return 0;
  auto again = cspapplication::parseJSON(canonical);
  if (!again) __builtin_trap();
  std::string twice;
  cspapplication::appendJCS(twice, *again);
  if (twice != canonical) __builtin_trap();
  if (value->kind == cspapplication::jsonKind::kObject) {
    auto arguments = cspapplication::CanonicalizeArguments(text);
    if (!arguments || *arguments != canonical) __builtin_trap();
  }
  return 0;
}
