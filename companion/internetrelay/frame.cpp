#include "companion/internetrelay/frame.h"

#include <fmt/format.h>

namespace internetrelay {

base::Error WriteFrame(base::Writer& writer, base::ByteView data, std::int64_t maximum) {
  std::int64_t limit = EffectiveMaximum(maximum);
  if (data.empty() || static_cast<std::int64_t>(data.size()) > limit)
    return base::Error::New(fmt::format("frame size {} rejected", data.size()));
  auto n = static_cast<std::uint32_t>(data.size());
  std::uint8_t header[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                            std::uint8_t(n)};
  for (base::ByteView part : {base::ByteView(header, 4), data}) {
    if (base::Error err = base::WriteAll(writer, part)) return err;
  }
  return base::Error();
}

base::Result<base::Bytes> ReadFrame(base::Reader& reader, std::int64_t maximum) {
  std::int64_t limit = EffectiveMaximum(maximum);
  std::uint8_t header[4];
  base::IOResult r = base::ReadFull(reader, base::MutableByteView(header, 4));
  if (r.err) return base::Fail(r.err);
  std::uint32_t n = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                    (std::uint32_t(header[2]) << 8) | header[3];
  if (n == 0 || static_cast<std::int64_t>(n) > limit) return base::Fail(ErrFrameSize);
  base::Bytes body(n);
  r = base::ReadFull(reader, base::MutableByteView(body));
  if (r.err) {
    base::Wipe(body);
    return base::Fail(base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err);
  }
  return body;
}

}  // namespace internetrelay
