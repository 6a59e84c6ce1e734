#include "companion/internetrelay/frame.h"

#include <gtest/gtest.h>

#include "testkit/error_assert.h"

namespace internetrelay {
namespace {

TEST(Frame, LengthRulesBothWays) {
  base::MemoryWriter w;
  EXPECT_FALSE(WriteFrame(w, base::ToBytes("abc"), 3));
  EXPECT_EQ(w.bytes(), (base::Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(WriteFrame(w, base::ToBytes("abcd"), 3).Message(), "frame size 4 rejected");
  EXPECT_EQ(WriteFrame(w, {}, 0).Message(), "frame size 0 rejected");
  EXPECT_EQ(w.bytes().size(), 7u);

  struct Case {
    base::Bytes wire;
    std::int64_t maximum;
    base::Error want;
  };
  std::vector<Case> cases = {
      {{0, 0, 0, 0}, 0, ErrFrameSize},
      {{0, 0x20, 0, 1}, 0, ErrFrameSize},  // 2 MiB + 1 under the default
      {{0, 0, 0, 4, 'a'}, 4, base::ErrUnexpectedEOF},
      {{0, 0}, 4, base::ErrUnexpectedEOF},
      {{}, 4, base::ErrEOF},
  };
  for (const Case& c : cases) {
    base::MemoryReader r(c.wire);
    EXPECT_RESULT_ERROR(ReadFrame(r, c.maximum), c.want);
  }
  base::MemoryReader r(w.bytes());
  EXPECT_EQ(ASSERT_VALUE(ReadFrame(r, 3)), base::ToBytes("abc"));
}

}  // namespace
}  // namespace internetrelay
