// The stream's frame reader on arbitrary carrier bytes: every Read returns
// bytes of one frame or an error, and the stream ends at the first fault.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/stream.h"
#include "fuzz/support/seeds.h"

namespace {

// The input's bound (the target's max_len): what one socket buffer holds.
constexpr std::size_t kMaxInput = 65536;

void Length(base::Bytes& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

// One frame filling the input; keepalives around small frames up to the
// bound; a frame announcing the largest length (cut short by the input's
// end) and one announcing a byte more.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  base::Bytes one;
  Length(one, kMaxInput - 4);
  one.resize(kMaxInput, 0x46);
  seeds.Add("one-frame-at-bound", one);
  base::Bytes many;
  while (many.size() + 4 + 4 + 100 <= kMaxInput) {
    Length(many, 0);
    Length(many, 100);
    many.resize(many.size() + 100, 0x4B);
  }
  seeds.Add("keepalives-and-frames", many);
  for (std::uint32_t announced :
       {std::uint32_t(csprelay::kMaxFrame), std::uint32_t(csprelay::kMaxFrame + 1)}) {
    base::Bytes cut;
    Length(cut, announced);
    cut.resize(kMaxInput, 0x43);
    seeds.Add("announced-" + std::to_string(announced), cut);
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  auto mine = cspcarrier::ConnFromSocket(platform::Fd(fds[0]));
  auto peer = cspcarrier::ConnFromSocket(platform::Fd(fds[1]));
  if (!mine || !peer) return 0;
  // Within the socket buffer: the write completes before anything is read.
  if (base::WriteAll(**peer, base::ByteView(data, size)) || (*peer)->Close()) return 0;
  auto reader = std::make_unique<cspcarrier::BufferedReader>(**mine, csprelay::kCarrierReaderSize);
  auto stream = csprelay::newStream(std::move(*mine), std::move(reader));
  std::uint8_t buf[4096];
  std::size_t total = 0;
  for (;;) {
    base::IOResult r = stream->Read(buf);
    if (r.err) break;
    if (r.n <= 0) __builtin_trap();
    total += std::size_t(r.n);
  }
  if (total > size || !stream->Done().Notified()) __builtin_trap();
  return 0;
}
