// Decodes arbitrary bytes as a link application envelope: whatever decodes
// must encode back to exactly the same bytes and pass the message rules.
#include <cstddef>
#include <cstdint>

#include "companion/cspapplication/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = cspapplication::Decode(base::ByteView(data, size));
  if (!message) return 0;
  auto again = cspapplication::Encode(message->Kind, message->RequestID, message->Method,
                                      message->Payload, message->ErrorCode, message->ErrorMessage);
  if (!again || *again != base::Bytes(data, data + size)) __builtin_trap();
  return 0;
}
