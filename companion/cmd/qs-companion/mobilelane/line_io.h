// Buffered line reading and writing for the lane's standard streams.
//
// LineReader hands out one line at a time, its line feed included, from one
// buffer of fixed capacity, so that a line of the largest size the lane allows
// is held whole and read without a copy. BufferedWriter collects a line and
// sends it with as few writes as its buffer allows; the lane flushes once per
// line. Neither is thread-safe: the lane has one reader task and writes under
// its write lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace mobilelane {

// A line that does not end within the reader's capacity.
inline const base::FixedError ErrLineTooLong{"line exceeds the read buffer"};

class LineReader : public base::Reader {
 public:
  // Reads from `source` through a buffer of `capacity` bytes (> 0).
  LineReader(std::unique_ptr<base::Reader> source, std::size_t capacity);

  // The next line with its line feed; valid until the next call. The
  // source's error (base::ErrEOF at the end) when it fails or ends, after
  // the lines that arrived with it, a last line without a line feed being
  // discarded; ErrLineTooLong when `capacity`
  // bytes hold no line feed.
  base::Result<std::string_view> ReadLine();

  // base::Reader: buffered bytes first, then the source.
  base::IOResult Read(base::MutableByteView buf) override;

  std::size_t Capacity() const { return buffer_.size(); }

 private:
  std::unique_ptr<base::Reader> source_;
  base::Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  base::Error readErr_;  // the source's error, once its bytes are used up
};

class BufferedWriter : public base::Writer {
 public:
  BufferedWriter(std::unique_ptr<base::Writer> sink, std::size_t capacity);

  // Takes all of data: what does not fit the buffer goes to the sink. The
  // sink's error when it fails.
  base::IOResult Write(base::ByteView data) override;
  // Sends what the buffer holds.
  base::Error Flush();

  std::size_t Capacity() const { return capacity_; }

 private:
  std::unique_ptr<base::Writer> sink_;
  std::size_t capacity_;
  base::Bytes buffer_;
};

}  // namespace mobilelane
