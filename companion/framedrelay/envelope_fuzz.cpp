// Frames and envelopes as a framed relay connection reads them, on arbitrary
// bytes: the frame reader under a small maximum, then the envelope decoder
// and the reply judge on each body.
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "companion/framedrelay/connection.h"
#include "companion/framedrelay/dial.h"
#include "companion/internetrelay/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::int64_t kMaximum = 4096;
  base::MemoryReader reader(base::ByteView(data, size));
  for (;;) {
    auto body = internetrelay::ReadFrame(reader, kMaximum);
    if (!body) break;
    if (body->empty() || std::int64_t(body->size()) > kMaximum) __builtin_trap();
    auto envelope = framedrelay::DecodeEnvelope(*body, std::size_t(kMaximum));
    if (envelope && envelope->payload.size() > body->size()) __builtin_trap();
  }
  (void)framedrelay::judgeReply(base::AsString(base::ByteView(data, size)), nullptr);
  return 0;
}
