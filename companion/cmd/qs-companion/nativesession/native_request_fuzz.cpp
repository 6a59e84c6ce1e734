// The receiver-side check of a native request: any input is refused or
// accepted without fault, and an accepted request names a session of 1 to 128
// bytes, an operation of its own category and an object as arguments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "fuzz/support/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzsupport::Text(base::ByteView(data, size));
  auto request = nativesession::decodeProductNativeRequest(text);
  if (!request) return 0;
  fuzzsupport::Require(!request->SessionID.empty() && request->SessionID.size() <= 128,
                       "session id bounded");
  fuzzsupport::Require(
      nativesession::productNativeOperationAllowed(request->Category, request->Operation),
      "operation listed under its category");
  fuzzsupport::Require(!request->Arguments.empty() && request->Arguments.front() == '{',
                       "arguments an object");
  return 0;
}
