// Decodes arbitrary policy documents: an accepted document is one that
// validates on its own, lists operations and functions in strictly ascending
// order, and keeps its budget within the document's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "companion/cspactionpolicy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto snapshot = cspactionpolicy::Decode(base::ByteView(data, size));
  if (!snapshot) return 0;
  if (snapshot->validate()) std::abort();
  if (snapshot->Operations.empty() ||
      snapshot->Operations.size() > cspactionpolicy::kMaxOperations ||
      snapshot->Functions.size() > snapshot->Operations.size())
    std::abort();
  if (snapshot->RemainingMS < 1 || snapshot->RemainingMS > cspactionpolicy::kMaxRemainingMS ||
      snapshot->RemainingActions < 1 ||
      snapshot->RemainingActions > cspactionpolicy::kMaxRemainingActions)
    std::abort();
  return 0;
}
