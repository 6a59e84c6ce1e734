// The WebSocket message reader on arbitrary server bytes. The first byte
// picks the read size (1 to 256 bytes a read, to reach every partial-frame
// path) and whether a small message limit applies. Whatever it accepts must
// stay within the limit, and the sink is only asked for control frames the
// rules allow.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "companion/cspcarrier/websocket_frame.h"
#include "fuzz/support/seeds.h"

namespace {

using namespace cspcarrier::websocket;

class Sink : public ControlSink {
 public:
  void Pong(base::ByteView payload) override {
    if (payload.size() > kMaxControlPayload) __builtin_trap();
  }
  void CloseFrame(std::uint16_t) override {}
};

// Hands out at most `step` bytes a read.
class Trickle : public base::Reader {
 public:
  Trickle(base::ByteView data, std::size_t step) : inner_(data), step_(step) {}
  base::IOResult Read(base::MutableByteView buf) override {
    return inner_.Read(buf.first(std::min(buf.size(), step_)));
  }

 private:
  base::MemoryReader inner_;
  std::size_t step_;
};

base::Bytes Frame(std::uint8_t first, base::ByteView payload) {
  base::Bytes out{first};
  if (payload.size() < 126) {
    out.push_back(std::uint8_t(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(126);
    out.push_back(std::uint8_t(payload.size() >> 8));
    out.push_back(std::uint8_t(payload.size()));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(std::uint8_t(payload.size() >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  base::Bytes payload(300, 'x');
  seeds.Add("binary", 0x10, Frame(0x82, payload));
  seeds.Add("fragments_ping", 0x03,
            base::Concat({Frame(0x02, base::AsBytes("ab")), Frame(0x89, base::AsBytes("hi")),
                          Frame(0x80, base::AsBytes("cd"))}));
  seeds.Add("close", 0x20, Frame(0x88, base::Bytes{0x03, 0xE8, 'o', 'k'}));
  seeds.Add("text", 0x01, Frame(0x81, base::AsBytes("text")));
  // Messages at the two limits and a byte over, whole and in fragments, and
  // control frames at their bound and a byte over.
  for (std::size_t size : {std::size_t(65536), std::size_t(65537)}) {
    base::Bytes message(size, 'm');
    seeds.Add("binary-" + std::to_string(size), 0x7F, Frame(0x82, message));
    base::ByteView half = base::ByteView(message).first(size / 2);
    seeds.Add("fragments-" + std::to_string(size), 0x40,
              base::Concat({Frame(0x02, half), Frame(0x89, base::Bytes(kMaxControlPayload, 'p')),
                            Frame(0x80, base::ByteView(message).subspan(size / 2))}));
  }
  for (std::size_t size : {std::size_t(100), std::size_t(101)})
    seeds.Add("small-limit-" + std::to_string(size), 0x80 | 0x0F,
              Frame(0x82, base::Bytes(size, 's')));
  seeds.Add("ping-over-bound", 0x20, Frame(0x89, base::Bytes(kMaxControlPayload + 1, 'p')));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = (data[0] & 0x7F) + 1;
  const std::size_t limit = (data[0] & 0x80) ? 100 : 65536;
  Trickle source(base::ByteView(data + 1, size - 1), step);
  Sink sink;
  MessageReader reader(source, {}, sink, limit);
  for (int messages = 0; messages < 64; ++messages) {
    auto type = reader.NextMessage();
    if (!type) break;
    if (*type != Opcode::kText && *type != Opcode::kBinary) __builtin_trap();
    std::size_t total = 0;
    std::uint8_t buf[4096];
    for (;;) {
      auto r = reader.Read(buf);
      if (r.n < 0 || std::size_t(r.n) > sizeof buf) __builtin_trap();
      total += std::size_t(r.n);
      if (total > limit) __builtin_trap();
      if (r.err) break;
    }
  }
  return 0;
}
