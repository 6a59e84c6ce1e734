// The relay's lines as the handshake reads them: the challenge line and the
// bounded line reader under it, on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/csprelay/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  csprelay::ValidityCheck valid = [] { return base::Error(); };
  {
    base::MemoryReader source(base::ByteView(data, size));
    cspcarrier::BufferedReader reader(source, 64);
    auto challenge = csprelay::readChallenge(&reader, valid);
    if (challenge && reader.Buffered() > size) __builtin_trap();
  }
  {
    base::MemoryReader source(base::ByteView(data, size));
    cspcarrier::BufferedReader reader(source, 4096);
    auto line = csprelay::readBoundedLine(&reader, csprelay::kMaxBoundAcknowledgementLine, valid);
    if (line && (line->empty() || line->back() != '\n' ||
                 line->size() > csprelay::kMaxBoundAcknowledgementLine))
      __builtin_trap();
  }
  return 0;
}
