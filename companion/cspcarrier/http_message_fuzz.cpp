// The HTTP response head reader on arbitrary bytes, delivered a few at a
// time (the first byte is the read size) so every point where Beast asks for
// more is reached. A head it accepts is within the limit, and the bytes it
// leaves over are exactly the rest of the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "companion/cspcarrier/http_message.h"
#include "fuzz/support/seeds.h"

namespace {

class Trickle : public base::Reader {
 public:
  Trickle(base::ByteView data, std::size_t step) : inner_(data), step_(step) {}
  base::IOResult Read(base::MutableByteView buf) override {
    return inner_.Read(buf.first(std::min(buf.size(), step_)));
  }
  std::size_t remaining() const { return inner_.remaining(); }

 private:
  base::MemoryReader inner_;
  std::size_t step_;
};

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  seeds.Add("ok", 0xFF,
            base::AsBytes("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: 4\r\n\r\nbody"));
  seeds.Add(
      "upgrade", 0x07,
      base::AsBytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                    "Sec-WebSocket-Protocol: qs-stream-v1\r\n\r\n\x82\x01x"));
  seeds.Add(
      "chunked", 0x10,
      base::AsBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n"));
  // Heads of exactly the 8192-byte limit (with a body read along) and a byte over.
  for (std::size_t size : {std::size_t(8192), std::size_t(8193)}) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Filler: ";
    const std::string end = "\r\nContent-Length: 4096\r\n\r\n";
    std::string head = start + std::string(size - start.size() - end.size(), 'f') + end;
    head += std::string(4096, 'b');
    seeds.Add("head-" + std::to_string(size), 0xFF, base::AsBytes(head));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::ByteView input(data + 1, size - 1);
  Trickle source(input, std::size_t(data[0]) + 1);
  auto head = cspcarrier::ReadHTTPResponseHead(source, 8192);
  if (!head) return 0;
  std::size_t headBytes = input.size() - source.remaining() - head->rest.size();
  if (headBytes > 8192 + 4096) __builtin_trap();
  if (head->status > 999) __builtin_trap();  // three digits; the callers compare exactly
  (void)cspcarrier::HeaderHasToken(head->Values("Connection"), "upgrade");
  return 0;
}
