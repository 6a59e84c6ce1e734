// The protocol's line handling on arbitrary bytes, read in pieces of an
// arbitrary size. The first byte picks the largest piece a read returns; the
// rest is the stream. Properties, against a plain split at line feeds:
//   - each line of 2 to 65536 bytes (line feed included) comes out as it is;
//   - each shorter or longer line is ErrMessageSize, and reading goes on
//     after it;
//   - bytes after the last line feed end in base::ErrEOF;
//   - a line that reads as an object writes and reads back to the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/classic_json.h"
#include "base/io.h"
#include "fuzz/support/input.h"
#include "platformhost/protocol.h"

namespace {

using fuzzsupport::Require;

class PiecewiseReader : public base::Reader {
 public:
  PiecewiseReader(base::ByteView data, std::size_t piece) : inner_(data), piece_(piece) {}
  base::IOResult Read(base::MutableByteView buf) override {
    return inner_.Read(buf.first(std::min(buf.size(), piece_)));
  }

 private:
  base::MemoryReader inner_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  std::size_t piece = 1 + std::size_t(in.Byte()) * 512;
  base::ByteView stream = in.Rest();
  std::string_view text = fuzzsupport::Text(stream);

  PiecewiseReader pieces(stream, piece);
  platformhost::LineReader reader(pieces);
  std::size_t pos = 0;
  for (;;) {
    auto nl = text.find('\n', pos);
    auto line = reader.ReadLine();
    if (nl == std::string_view::npos) {
      Require(!line && base::Is(line.error(), base::ErrEOF), "unfinished line not at EOF");
      break;
    }
    std::size_t length = nl - pos + 1;
    if (length < platformhost::kMinLineBytes || length > platformhost::kMaxLineBytes) {
      Require(!line && base::Is(line.error(), platformhost::ErrMessageSize),
              "bad line size accepted");
    } else {
      Require(line && *line == text.substr(pos, nl - pos), "line differs from the split");
      if (auto object = base::ReadClassicObject(*line)) {
        auto written = base::WriteClassicJSON(*object);
        Require(written.has_value(), "read object cannot be written");
        auto again = base::ReadClassicObject(*written);
        Require(again && *base::WriteClassicJSON(*again) == *written,
                "written object does not read back");
      }
    }
    pos = nl + 1;
  }
  return 0;
}
