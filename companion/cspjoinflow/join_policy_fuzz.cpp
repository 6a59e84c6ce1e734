// Fuzzes the decoder of the customer runtime policy packet a peer sends.
#include <cstddef>
#include <cstdint>

#include "companion/cspjoinflow/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto token = cspjoinflow::DecodeCustomerRuntimePacket(base::ByteView(data, size));
  if (token && (token->empty() || token->size() > cspjoinflow::kMaxPolicyCompact)) __builtin_trap();
  return 0;
}
