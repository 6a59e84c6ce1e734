// Decode of arbitrary bytes: whatever it accepts keeps the contract of its
// kind and encodes back to exactly the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "companion/cspbulk/messages.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using fuzzsupport::Require;

// The canonical chunk of `size` data bytes; above MaxChunkSize (which Encode
// refuses) its data's length is rewritten in the encoding of the largest.
base::Bytes Chunk(std::size_t size) {
  cspbulk::Message m{.Kind = cspbulk::KindChunk,
                     .TransferID = "transfer-0123456789abcdef",
                     .Direction = cspbulk::DirectionUpload,
                     .Offset = 0,
                     .TotalSize = 0,
                     .SHA256 = {},
                     .Data = base::Bytes(std::min(size, cspbulk::MaxChunkSize), 'd'),
                     .CancelCode = {}};
  auto encoded = cspbulk::Encode(m);
  Require(encoded.has_value(), "chunk encodes");
  base::Bytes out = std::move(*encoded);
  if (size <= cspbulk::MaxChunkSize) return out;
  // A byte string of 256 to 65535 bytes: 0x59 and a two-byte length.
  const std::uint8_t head[] = {0x59, std::uint8_t(cspbulk::MaxChunkSize >> 8),
                               std::uint8_t(cspbulk::MaxChunkSize)};
  auto at = std::search(out.begin(), out.end(), std::begin(head), std::end(head));
  Require(at != out.end() && size <= 0xFFFF, "chunk data head");
  at[1] = std::uint8_t(size >> 8);
  at[2] = std::uint8_t(size);
  out.insert(at + 3, size - cspbulk::MaxChunkSize, 'd');
  return out;
}

// The largest chunk and one data byte past it, and messages at the decoder's
// byte bound and one past it (the first refused by its contract, the second
// before any parsing); each seed is checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  // The encoding around data of 256 bytes or more (whose length takes three
  // bytes, one for a single byte).
  const std::size_t overhead = Chunk(1).size() - 2 + 3;
  const struct {
    const char* name;
    base::Bytes bytes;
    base::Error want;  // none: accepted
  } rows[] = {
      {"chunk-largest", Chunk(cspbulk::MaxChunkSize), {}},
      {"chunk-past-largest", Chunk(cspbulk::MaxChunkSize + 1), cspbulk::ErrMessageContract},
      {"message-at-bound", Chunk(cspbulk::MaxMessageSize - overhead), cspbulk::ErrMessageContract},
      {"message-past-bound", Chunk(cspbulk::MaxMessageSize - overhead + 1),
       cspbulk::ErrBoundedMessage},
  };
  for (const auto& row : rows) {
    auto got = cspbulk::Decode(row.bytes);
    Require(row.want ? !got && base::Is(got.error(), row.want) : got.has_value(), row.name);
    seeds.Add(row.name, row.bytes);
  }
  Require(rows[2].bytes.size() == cspbulk::MaxMessageSize &&
              rows[3].bytes.size() == cspbulk::MaxMessageSize + 1,
          "bound seed sizes");
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  base::Result<cspbulk::Message> m = cspbulk::Decode(input);
  if (!m) return 0;
  if (size > cspbulk::MaxMessageSize || cspbulk::Validate(*m)) std::abort();
  base::Result<base::Bytes> again = cspbulk::Encode(*m);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data))
    std::abort();
  return 0;
}
