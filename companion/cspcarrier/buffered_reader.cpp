#include "companion/cspcarrier/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace cspcarrier {

BufferedReader::BufferedReader(base::Reader& source, std::size_t capacity)
    : source_(source), capacity_(capacity == 0 ? 1 : capacity) {}

// Consumed bytes are wiped as they leave, so only those still held remain.
BufferedReader::~BufferedReader() { WipeHeld(); }

void BufferedReader::WipeHeld() {
  if (buffer_) base::Wipe(base::MutableByteView(buffer_.get() + start_, end_ - start_));
  start_ = end_ = 0;
}

base::IOResult BufferedReader::ReadSource() {
  start_ = end_ = 0;
  // Not zero-filled: only bytes the source delivers are ever read from it.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
  base::IOResult r = source_.Read(base::MutableByteView(buffer_.get(), capacity_));
  // An impossible count from the source is refused rather than trusted;
  // whatever it wrote is wiped.
  if (r.n < 0 || static_cast<std::size_t>(r.n) > capacity_) {
    base::Wipe(base::MutableByteView(buffer_.get(), capacity_));
    return {-1, r.err ? r.err : base::ErrNoProgress};
  }
  end_ = static_cast<std::size_t>(r.n);
  return r;
}

base::IOResult BufferedReader::Read(base::MutableByteView buf) {
  if (buf.empty()) return {0, base::Error()};
  if (start_ == end_) {
    start_ = end_ = 0;
    if (buf.size() >= capacity_) return source_.Read(buf);
    base::IOResult r = ReadSource();
    if (r.n < 0) return {0, r.err};
    if (end_ == 0) return {0, r.err ? r.err : base::ErrNoProgress};
    // Bytes that came with an error are delivered first; the error repeats
    // on the next read of the source.
  }
  std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buffer_.get() + start_, n);
  base::Wipe(base::MutableByteView(buffer_.get() + start_, n));
  start_ += n;
  return {static_cast<std::int64_t>(n), base::Error()};
}

base::Result<std::uint8_t> BufferedReader::ReadByte() {
  std::uint8_t b = 0;
  for (int tries = 0; tries < 100; ++tries) {
    base::IOResult r = Read(base::MutableByteView(&b, 1));
    if (r.n == 1) return b;
    if (r.err) return base::Fail(r.err);
  }
  return base::Fail(base::ErrNoProgress);
}

base::Error BufferedReader::Fill() {
  for (int tries = 0; tries < 100 && start_ == end_; ++tries) {
    base::IOResult r = ReadSource();
    if (r.n < 0) return r.err;
    if (end_ == 0 && r.err) return r.err;
  }
  return start_ == end_ ? base::ErrNoProgress : base::Error();
}

base::Bytes BufferedReader::TakeBuffered() {
  if (start_ == end_) {
    start_ = end_ = 0;
    return {};
  }
  base::Bytes out(buffer_.get() + start_, buffer_.get() + end_);
  WipeHeld();
  return out;
}

}  // namespace cspcarrier
