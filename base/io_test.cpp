#include "base/io.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Writer scripted with (count, error) answers.
class ScriptWriter : public Writer {
 public:
  explicit ScriptWriter(std::int64_t perCall) : perCall_(perCall) {}
  IOResult Write(ByteView data) override {
    std::int64_t n = std::min<std::int64_t>(perCall_, static_cast<std::int64_t>(data.size()));
    if (n > 0) got.insert(got.end(), data.begin(), data.begin() + n);
    return {n, Error()};
  }
  Bytes got;

 private:
  std::int64_t perCall_;
};

TEST(ReadFull, CleanEndPartialEndAndFull) {
  Bytes data{1, 2, 3};
  Bytes buf(3);
  MemoryReader full(data);
  EXPECT_TRUE(ReadFull(full, buf).err.ok());
  EXPECT_EQ(buf, data);

  MemoryReader empty(ByteView{});
  EXPECT_TRUE(Is(ReadFull(empty, buf).err, ErrEOF));

  MemoryReader shortReader(ByteView(data).first(2));
  IOResult r = ReadFull(shortReader, buf);
  EXPECT_TRUE(Is(r.err, ErrUnexpectedEOF));
  EXPECT_EQ(r.n, 2);
}

TEST(WriteAll, LoopsOverPartialWritesAndRefusesNoProgress) {
  Bytes data(10, 7);
  ScriptWriter three(3);
  EXPECT_TRUE(WriteAll(three, data).ok());
  EXPECT_EQ(three.got, data);
  ScriptWriter stuck(0);
  EXPECT_TRUE(Is(WriteAll(stuck, data), ErrShortWrite));
}

}  // namespace
}  // namespace base
