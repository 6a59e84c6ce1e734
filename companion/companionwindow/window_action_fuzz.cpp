// Action frames read from arbitrary bytes, one line after another, as the
// window's reader task does. Properties: every refusal is end of stream or one
// of the two fixed errors; an accepted frame is a valid action and took exactly
// one line of at most 65536 bytes with its line feed; end of stream comes only
// when nothing is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "base/io.h"
#include "companion/companionwindow/frame_reader.h"
#include "companion/companionwindow/frame_writer.h"
#include "companion/cspcarrier/buffered_reader.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::MemoryReader source(base::ByteView(data, size));
  cspcarrier::BufferedReader in(source, 65536);
  std::size_t consumed = 0;
  for (;;) {
    base::Result<companionwindow::Action> action = companionwindow::ReadAction(&in);
    std::size_t now = size - source.remaining() - in.Buffered();
    if (!action) {
      const base::Error& err = action.error();
      if (base::Is(err, base::ErrEOF)) {
        Check(now == size && consumed == size);
        return 0;
      }
      Check(base::Is(err, companionwindow::ErrFrame) || base::Is(err, companionwindow::ErrAction));
      if (base::Is(err, companionwindow::ErrFrame)) return 0;
    } else {
      Check(!action->Validate());
    }
    // A whole line was taken, its line feed last.
    Check(now > consumed && now - consumed <= companionwindow::kMaxLineBytes);
    Check(data[now - 1] == '\n');
    for (std::size_t i = consumed; i + 1 < now; ++i) Check(data[i] != '\n');
    consumed = now;
  }
}
