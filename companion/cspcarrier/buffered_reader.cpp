#include "companion/cspcarrier/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace cspcarrier {

BufferedReader::BufferedReader(base::Reader& source, std::size_t capacity)
    : source_(source), capacity_(capacity == 0 ? 1 : capacity) {}

BufferedReader::~BufferedReader() { base::Wipe(buffer_); }

base::IOResult BufferedReader::Read(base::MutableByteView buf) {
  if (buf.empty()) return {0, base::Error()};
  if (start_ == end_) {
    start_ = end_ = 0;
    if (buf.size() >= capacity_) return source_.Read(buf);
    if (buffer_.empty()) buffer_.resize(capacity_);
    base::IOResult r = source_.Read(base::MutableByteView(buffer_));
    // An impossible count from the source is refused rather than trusted.
    if (r.n < 0 || static_cast<std::size_t>(r.n) > capacity_)
      return {0, r.err ? r.err : base::ErrNoProgress};
    end_ = static_cast<std::size_t>(r.n);
    if (end_ == 0) return {0, r.err ? r.err : base::ErrNoProgress};
    // Bytes that came with an error are delivered first; the error repeats
    // on the next read of the source.
  }
  std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buffer_.data() + start_, n);
  base::Wipe(base::MutableByteView(buffer_.data() + start_, n));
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

base::Bytes BufferedReader::TakeBuffered() {
  base::Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
  base::Wipe(base::MutableByteView(buffer_.data() + start_, end_ - start_));
  start_ = end_ = 0;
  return out;
}

}  // namespace cspcarrier
