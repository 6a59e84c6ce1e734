#include "companion/cspcarrier/buffered_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "companion/cspcarrier/handoff_lock.h"
#include "testkit/error_assert.h"

namespace cspcarrier {
namespace {

// Hands out its bytes a few at a time, as a socket does.
class Dribble final : public base::Reader {
 public:
  Dribble(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  base::IOResult Read(base::MutableByteView buf) override {
    ++reads;
    if (pos_ == data_.size()) return {0, base::ErrEOF};
    std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {std::int64_t(n), base::Error()};
  }
  int reads = 0;

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(BufferedReader, BytesByteAndHandOver) {
  Dribble source("line\nrest-of-it", 8);
  BufferedReader reader(source, 16);
  std::string line;
  while (line.empty() || line.back() != '\n') line.push_back(char(ASSERT_VALUE(reader.ReadByte())));
  EXPECT_EQ(line, "line\n");
  EXPECT_EQ(source.reads, 1);
  EXPECT_EQ(reader.Buffered(), 3u);  // "res" came with the line
  EXPECT_EQ(base::AsString(reader.TakeBuffered()), "res");
  EXPECT_EQ(reader.Buffered(), 0u);
  std::uint8_t buf[32];
  base::IOResult r = reader.Read(buf);
  EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "t-of-it");
  EXPECT_TRUE(base::Is(reader.Read(buf).err, base::ErrEOF));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(reader.ReadByte()), base::ErrEOF));
}

TEST(BufferedReader, LargeReadsBypassAnEmptyBuffer) {
  Dribble source(std::string(40, 'x'), 40);
  BufferedReader reader(source, 16);
  std::uint8_t buf[32];
  EXPECT_EQ(reader.Read(buf).n, 32);
  EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(HandoffLock, ReleasedByAnotherThread) {
  HandoffLock lock;
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  std::thread other([&] { lock.unlock(); });
  other.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace cspcarrier
