// Arbitrary bytes as the arguments of an endpoint catalog operation. The first
// byte picks the reader (poll, confirm, acknowledgement); the rest is the
// arguments text. Whatever a reader accepts must lie within its ranges.
//
// Run with -max_len=60001 (the bounded JSON limit and the selector).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion/cspendpointapi/challenge.h"
#include "companion/cspendpointapi/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cspendpointapi;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto a = readPollArguments(text)) {
        if (a->Limit < 1 || a->Limit > 128 || a->AfterEventSequence > kMaxSafeInteger) std::abort();
      }
      break;
    case 1:
      if (auto a = readConfirmArguments(text)) {
        if (a->CatalogVersion > kMaxSafeInteger || a->ConfirmationSequence > kMaxSafeInteger)
          std::abort();
      }
      break;
    default:
      if (auto a = readAckArguments(text)) {
        if (a->ConfirmationSequence > kMaxSafeInteger) std::abort();
      }
      break;
  }
  return 0;
}
