// Reads frames of every kind from arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "companion/cspwire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the expected kind; the rest is the stream.
  static constexpr cspwire::Kind kKinds[] = {
      cspwire::KindJoinIntent, cspwire::KindJoinOffer,     cspwire::KindJoinNoise1,
      cspwire::KindJoinNoise2, cspwire::KindJoinTransport, cspwire::KindLoginIntent,
      cspwire::KindLoginOffer, cspwire::KindLoginKE1,      cspwire::KindLoginKE2,
      cspwire::KindLoginKE3,   cspwire::KindLoginSecure,   0x00};
  cspwire::Kind expected = kKinds[data[0] % (sizeof kKinds)];
  base::MemoryReader reader(base::ByteView(data + 1, size - 1));
  while (true) {
    auto frame = cspwire::ReadExpectedFrame(&reader, expected);
    if (!frame) break;
    if (!cspwire::payloadLengthValid(frame->Kind, frame->Payload.size())) __builtin_trap();
  }
  return 0;
}
