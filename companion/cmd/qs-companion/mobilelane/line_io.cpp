#include "companion/cmd/qs-companion/mobilelane/line_io.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mobilelane {

LineReader::LineReader(std::unique_ptr<base::Reader> source, std::size_t capacity)
    : source_(std::move(source)), buffer_(capacity) {}

base::Result<std::string_view> LineReader::ReadLine() {
  std::size_t scanned = start_;
  for (;;) {
    const void* lf = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      std::size_t stop = static_cast<const std::uint8_t*>(lf) - buffer_.data() + 1;
      std::string_view line(reinterpret_cast<const char*>(buffer_.data()) + start_, stop - start_);
      start_ = stop;
      return line;
    }
    // An error that came with the last bytes counts once those are read.
    if (readErr_) return base::Fail(readErr_);
    if (end_ - start_ == buffer_.size()) return base::Fail(ErrLineTooLong);
    if (end_ == buffer_.size()) {
      // Move the partial line to the front to make room behind it.
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    scanned = end_;
    base::IOResult r =
        source_->Read(base::MutableByteView(buffer_.data() + end_, buffer_.size() - end_));
    if (r.n < 0 || static_cast<std::size_t>(r.n) > buffer_.size() - end_)
      return base::Fail(base::ErrNoProgress);
    end_ += static_cast<std::size_t>(r.n);
    if (r.err)
      readErr_ = r.err;
    else if (r.n == 0)
      return base::Fail(base::ErrNoProgress);
  }
}

base::IOResult LineReader::Read(base::MutableByteView buf) {
  if (start_ == end_) return readErr_ ? base::IOResult{0, readErr_} : source_->Read(buf);
  std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buffer_.data() + start_, n);
  start_ += n;
  return {static_cast<std::int64_t>(n), base::Error()};
}

BufferedWriter::BufferedWriter(std::unique_ptr<base::Writer> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  buffer_.reserve(capacity);
}

base::IOResult BufferedWriter::Write(base::ByteView data) {
  const std::size_t total = data.size();
  if (buffer_.size() + data.size() > capacity_) {
    std::size_t fill = capacity_ - buffer_.size();
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + fill);
    data = data.subspan(fill);
    if (base::Error err = Flush()) return {static_cast<std::int64_t>(total - data.size()), err};
    if (data.size() >= capacity_) {
      if (base::Error err = base::WriteAll(*sink_, data))
        return {static_cast<std::int64_t>(total - data.size()), err};
      return {static_cast<std::int64_t>(total), base::Error()};
    }
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {static_cast<std::int64_t>(total), base::Error()};
}

base::Error BufferedWriter::Flush() {
  if (buffer_.empty()) return base::Error();
  base::Error err = base::WriteAll(*sink_, buffer_);
  buffer_.clear();
  return err;
}

}  // namespace mobilelane
