// Feeds arbitrary bytes to the owned-time anchor reader: whatever it accepts
// must write back to a text that reads as the same anchor, and a refusal is
// always the one fixed error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "mediaworker/continuous/owned_time_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto anchor = continuous::UnmarshalOwnedTimeAnchor(text);
  if (!anchor) {
    if (!anchor.error().SameAs(continuous::ErrOwnedTimeUnavailable)) std::abort();
    return 0;
  }
  auto again = continuous::UnmarshalOwnedTimeAnchor(continuous::MarshalOwnedTimeAnchor(*anchor));
  if (!again || !(*again == *anchor)) std::abort();
  return 0;
}
