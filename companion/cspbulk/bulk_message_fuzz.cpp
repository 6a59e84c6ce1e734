// Decode of arbitrary bytes: whatever it accepts keeps the contract of its
// kind and encodes back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "companion/cspbulk/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  base::Result<cspbulk::Message> m = cspbulk::Decode(input);
  if (!m) return 0;
  if (size > cspbulk::MaxMessageSize || cspbulk::Validate(*m)) std::abort();
  base::Result<base::Bytes> again = cspbulk::Encode(*m);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data))
    std::abort();
  return 0;
}
