// The stream's frame reader on arbitrary carrier bytes: every Read returns
// bytes of one frame or an error, and the stream ends at the first fault.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/stream.h"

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
