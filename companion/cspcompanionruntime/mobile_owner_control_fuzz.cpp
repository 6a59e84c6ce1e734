// Owner control messages from arbitrary bytes through the strict decoder,
// into the detach control's request and the clean-up answer: whatever
// decodes is one object followed by white space only, and what the frame
// reader accepts it accepts again from the object's own bytes.
//
// Run with -max_len=65600: messages above 65536 bytes are refused unread.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion/cspcompanionruntime/mobile_detach_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > cspcompanionruntime::kMaxMobileControlMessage) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto end = cspcompanionruntime::mobileCompanionControlFrame(input);
  if (end) {
    if (*end > size) __builtin_trap();
    auto again = cspcompanionruntime::mobileCompanionControlFrame(input.substr(0, *end));
    if (!again || *again != *end) __builtin_trap();
  }
  cspcompanionruntime::mobileCompanionDetachControlRequest request;
  if (!cspcompanionruntime::decodeMobileCompanionControl(input, request)) {
    if (!end) __builtin_trap();
    for (char c : input.substr(*end))
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') __builtin_trap();
  }
  cspcompanionruntime::mobileCompanionDetachCleanupResponse cleanup;
  (void)cspcompanionruntime::decodeMobileCompanionControl(input, cleanup);
  return 0;
}
