// State frames read from arbitrary bytes, one line after another. Properties:
// every refusal is end of stream or one of the two fixed errors; an accepted
// state is valid, and writing it either succeeds with a line that reads back
// as the same state or is refused only for its size, with nothing written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "companion/companionwindow/frame_reader.h"
#include "companion/companionwindow/frame_writer.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "fuzz/support/seeds.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckRoundTrip(const companionwindow::State& state) {
  Check(!state.Validate());
  base::MemoryWriter out;
  base::Error err = companionwindow::WriteState(out, state);
  if (err) {
    Check(base::Is(err, companionwindow::ErrFrame) && out.bytes().empty());
    return;
  }
  Check(out.bytes().size() <= companionwindow::kMaxLineBytes && out.bytes().back() == '\n');
  base::MemoryReader again(out.bytes());
  cspcarrier::BufferedReader in(again, 1024);
  base::Result<companionwindow::State> back = companionwindow::ReadState(&in);
  Check(back.has_value() && *back == state);
  Check(again.remaining() == 0 && in.Buffered() == 0);
}

// A state whose line is exactly the 65536-byte bound: output of "<" (six
// bytes escaped) and "a".
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  companionwindow::State state;
  state.Status = "Bereit";
  std::size_t need =
      companionwindow::kMaxLineBytes - 1 - companionwindow::EncodeState(state).size();
  state.Output = std::string(need / 6, '<') + std::string(need % 6, 'a');
  std::string line = companionwindow::EncodeState(state) + "\n";
  seeds.Add("line-at-bound", base::AsBytes(line));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::MemoryReader source(base::ByteView(data, size));
  cspcarrier::BufferedReader in(source, 65536);
  for (;;) {
    base::Result<companionwindow::State> state = companionwindow::ReadState(&in);
    if (state) {
      CheckRoundTrip(*state);
      continue;
    }
    const base::Error& err = state.error();
    if (base::Is(err, base::ErrEOF)) {
      Check(source.remaining() == 0 && in.Buffered() == 0);
      return 0;
    }
    Check(base::Is(err, companionwindow::ErrFrame) || base::Is(err, companionwindow::ErrState));
    if (base::Is(err, companionwindow::ErrFrame)) return 0;
  }
}
