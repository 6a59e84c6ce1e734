// Byte-stream interfaces.
//
// A Reader fills a caller's buffer; a Writer takes bytes from one. Both report a
// count and an error together, because a partial transfer may come with an
// error. Counts are signed so that a faulty implementation's impossible answer
// can be seen and refused by the caller rather than trusted.
//
// Clean end of stream is ErrEOF with a count of 0. ReadFull turns an end in the
// middle of the requested bytes into ErrUnexpectedEOF.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

inline const FixedError ErrEOF{"EOF"};
inline const FixedError ErrUnexpectedEOF{"unexpected EOF"};
inline const FixedError ErrShortWrite{"short write"};
inline const FixedError ErrNoProgress{"multiple reads made no progress"};

struct IOResult {
  std::int64_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns n > 0 with or without an error, or
  // n == 0 with an error (ErrEOF at a clean end). A call with an empty buffer
  // may return {0, no error}.
  virtual IOResult Read(MutableByteView buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes some prefix of data and reports how much; an error may accompany a
  // partial count.
  virtual IOResult Write(ByteView data) = 0;
};

// Reads exactly buf.size() bytes. Returns the count read and:
//   no error when the buffer was filled;
//   ErrEOF when the stream ended before the first byte;
//   ErrUnexpectedEOF when it ended after some but not all bytes;
//   the reader's error otherwise (count tells how far it got).
IOResult ReadFull(Reader& r, MutableByteView buf);

// Writes all of data, looping over partial writes. A writer that reports no
// progress without an error, or an impossible count, gives ErrShortWrite.
Error WriteAll(Writer& w, ByteView data);

// An in-memory reader over a byte string (tests, fuzzing, parsing).
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(ByteView data) : data_(data) {}
  IOResult Read(MutableByteView buf) override;
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// An in-memory writer that appends to a byte string.
class MemoryWriter : public Writer {
 public:
  IOResult Write(ByteView data) override;
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
};

}  // namespace base
