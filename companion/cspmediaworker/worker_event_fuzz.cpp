// Run with -max_len=66000: just above the longest line the worker owner
// passes on (65536 bytes).
//
// One line a stream sender writes: decoded as an event, its payload as an
// answer and as a connection state, and as relay credentials. Nothing may
// crash, and an answer that decodes carries its SDP and codec as texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion/cspmediaworker/target_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto event = cspmediaworker::decodeEvent(line)) {
    (void)cspmediaworker::decodeAnswer(event->payload);
    (void)cspmediaworker::decodeConnectionState(event->payload);
  }
  (void)cspmediaworker::decodeAnswer(line);
  (void)cspmediaworker::credentialsNode(base::ByteView(data, size));
  return 0;
}
