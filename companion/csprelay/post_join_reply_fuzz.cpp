// The relay's post-join replies as the endpoint reads them: the WAITING line
// under its bound, the waiting observation frame, and the observation's
// decoding, on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/csppostjoin/status2.h"
#include "companion/csprelay/post_join_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  csprelay::ValidityCheck valid = [] { return base::Error(); };
  base::MemoryReader source(base::ByteView(data, size));
  cspcarrier::BufferedReader reader(source, csprelay::kPostJoinReaderSize);
  auto line = csprelay::readBoundedLine(&reader, csprelay::kMaxBoundWaitingLine, valid);
  if (!line) return 0;
  if (line->size() > csprelay::kMaxBoundWaitingLine || line->back() != '\n') __builtin_trap();
  auto observation = csprelay::readWaitingObservation(&reader, valid);
  if (!observation) return 0;
  if (observation->empty() || observation->size() > csprelay::kMaxWaitingObservation)
    __builtin_trap();
  auto decoded = csppostjoin::DecodeWaitingObservation(*observation);
  if (decoded && decoded->WaitingAtMS >= decoded->RouteExpiresAtMS) __builtin_trap();
  return 0;
}
