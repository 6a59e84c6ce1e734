// Arbitrary bytes as a stored credential head: whatever Decode accepts must be
// valid, re-encode to the same bytes and answer every query without failing.
#include <cstddef>
#include <cstdint>

#include "companion/cspcredentialhead/head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  auto head = cspcredentialhead::Decode(input);
  if (!head) return 0;
  if (head->Validate()) __builtin_trap();
  auto again = cspcredentialhead::Encode(*head);
  if (!again || base::Bytes(input.begin(), input.end()) != *again) __builtin_trap();
  if (!head->GenerationHighWater()) __builtin_trap();
  (void)cspcredentialhead::NextGeneration(*head);
  cspcredentialhead::Head copy = *head;
  if (!copy.ArchiveAudit(1, base::Bytes(32, 1), base::Bytes(32, 2)) && copy.Validate() &&
      head->AuditArchiveCount < cspcredentialhead::kMaxGeneration - 32)
    __builtin_trap();
  return 0;
}
