#include "companion/cmd/qs-companion/mobilelane/line_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace mobilelane {
namespace {

// Hands out its text in one read together with the end of input, as a
// reader may.
class TextThenEOF : public base::Reader {
 public:
  explicit TextThenEOF(std::string text) : text_(std::move(text)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (given_) return {0, base::ErrEOF};
    given_ = true;
    std::memcpy(buf.data(), text_.data(), text_.size());
    return {static_cast<std::int64_t>(text_.size()), base::ErrEOF};
  }

 private:
  std::string text_;
  bool given_ = false;
};

TEST(LineReaderTest, LinesThatCameWithTheEndAreReadBeforeIt) {
  LineReader reader(std::make_unique<TextThenEOF>("one\ntwo\npartial"), 64);
  auto first = reader.ReadLine();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, "one\n");
  auto second = reader.ReadLine();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, "two\n");
  // The last line has no line feed: discarded, the end reported.
  auto end = reader.ReadLine();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
  EXPECT_FALSE(reader.ReadLine().has_value());
}

}  // namespace
}  // namespace mobilelane
