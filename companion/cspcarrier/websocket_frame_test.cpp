#include "companion/cspcarrier/websocket_frame.h"

#include <gtest/gtest.h>

namespace cspcarrier::websocket {
namespace {

// RFC 6455 §5.7: a single-frame masked text message "Hello".
TEST(ClientFrame, MatchesTheRFCExample) {
  const std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  EXPECT_EQ(ClientFrame(Opcode::kText, base::AsBytes("Hello"), mask),
            (base::Bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

// Masking a word at a time gives the bytes of masking one byte at a time,
// for every length around the word size, every key position and data that
// starts anywhere in a word.
TEST(MaskBytes, EqualsByteByByteMasking) {
  const std::array<std::uint8_t, 4> mask{0x9c, 0x01, 0xe7, 0x5a};
  base::Bytes source(4200);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::uint8_t(i * 131 + 7);
  const std::size_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 4095, 4096, 4097};
  for (std::size_t length : lengths) {
    for (std::size_t start = 0; start < 8; ++start) {
      for (std::size_t offset = 0; offset < 9; ++offset) {
        SCOPED_TRACE(::testing::Message()
                     << "length " << length << " start " << start << " offset " << offset);
        base::Bytes expected(source.begin() + std::ptrdiff_t(start),
                             source.begin() + std::ptrdiff_t(start + length));
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] ^= mask[(offset + i) % 4];
        base::Bytes buffer = source;
        MaskBytes(base::MutableByteView(buffer).subspan(start, length), mask, offset);
        ASSERT_EQ(base::Bytes(buffer.begin() + std::ptrdiff_t(start),
                              buffer.begin() + std::ptrdiff_t(start + length)),
                  expected);
        // Nothing outside the span moved.
        EXPECT_TRUE(
            std::equal(buffer.begin(), buffer.begin() + std::ptrdiff_t(start), source.begin()));
        EXPECT_TRUE(std::equal(buffer.begin() + std::ptrdiff_t(start + length), buffer.end(),
                               source.begin() + std::ptrdiff_t(start + length)));
      }
    }
  }
}

// A payload masked in pieces, each at its own offset, is the payload masked
// whole: how the connection masks a frame 4 KiB at a time.
TEST(MaskBytes, PiecesAtTheirOffsetsEqualTheWhole) {
  const std::array<std::uint8_t, 4> mask{1, 2, 4, 8};
  base::Bytes whole(1000);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = std::uint8_t(i);
  base::Bytes pieces = whole;
  MaskBytes(whole, mask, 0);
  for (std::size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 2 + 1) {
    std::size_t n = std::min(step, pieces.size() - at);
    MaskBytes(base::MutableByteView(pieces).subspan(at, n), mask, at);
  }
  EXPECT_EQ(pieces, whole);
}

}  // namespace
}  // namespace cspcarrier::websocket
