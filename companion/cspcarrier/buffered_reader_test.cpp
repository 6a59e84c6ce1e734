#include "companion/cspcarrier/buffered_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A source that offers everything it has in one read, and counts reads.
class Flood final : public base::Reader {
 public:
  explicit Flood(std::size_t size) : data_(size) {
    for (std::size_t i = 0; i < size; ++i) data_[i] = std::uint8_t(i * 31 + i / 251);
  }
  base::IOResult Read(base::MutableByteView buf) override {
    ++reads;
    if (pos_ == data_.size()) return {0, base::ErrEOF};
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + std::ptrdiff_t(pos_), n, buf.begin());
    pos_ += n;
    return {std::int64_t(n), base::Error()};
  }
  const base::Bytes& data() const { return data_; }
  int reads = 0;

 private:
  base::Bytes data_;
  std::size_t pos_ = 0;
};

// The relay's reader holds a whole largest frame and its length at once:
// one read of a source that has more fills it to exactly that capacity.
TEST(BufferedReader, OneFillTakesTheWholeCapacity) {
  constexpr std::size_t kRelayReader = 2097156;
  Flood source(kRelayReader + 10);
  BufferedReader reader(source, kRelayReader);
  EXPECT_EQ(reader.Capacity(), kRelayReader);
  ASSERT_FALSE(reader.Fill());
  EXPECT_EQ(reader.Buffered(), kRelayReader);
  EXPECT_EQ(source.reads, 1);
  base::Bytes frame(kRelayReader - 1);
  ASSERT_EQ(reader.Read(frame).n, std::int64_t(frame.size()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), source.data().begin()));
  auto last = reader.ReadByte();
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(*last, source.data()[kRelayReader - 1]);
  EXPECT_TRUE(reader.TakeBuffered().empty());
}

// A source that claims more bytes than it was given room for.
class Liar final : public base::Reader {
 public:
  base::IOResult Read(base::MutableByteView buf) override {
    std::fill(buf.begin(), buf.end(), std::uint8_t(0xEE));
    return {std::int64_t(buf.size() + 1), base::Error()};
  }
};

TEST(BufferedReader, AnImpossibleCountIsRefusedAndNothingIsBuffered) {
  Liar source;
  BufferedReader reader(source, 64);
  std::uint8_t b[8];
  base::IOResult r = reader.Read(b);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(base::Is(r.err, base::ErrNoProgress)) << r.err;
  EXPECT_TRUE(base::Is(reader.Fill(), base::ErrNoProgress));
  EXPECT_EQ(reader.Buffered(), 0u);
  EXPECT_TRUE(reader.TakeBuffered().empty());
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
