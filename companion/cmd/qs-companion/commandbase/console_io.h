// The program's console streams: a writer over a descriptor, and the one
// 4096-byte buffered line reader every console read of a run goes through, so
// bytes typed ahead of a prompt are kept for the next read.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace commandbase {

// A std::ostream whose bytes go straight to a descriptor (not owned). A
// failed write sets badbit.
class FdOutput : public std::ostream {
 public:
  explicit FdOutput(int fd) : std::ostream(&buf_), buf_(fd) {}
  int fd() const { return buf_.fd; }

 private:
  struct Buf : std::streambuf {
    explicit Buf(int f) : fd(f) {}
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int fd;
  };
  Buf buf_;
};

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();  // wipes the buffer
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line with its line feed removed. Errors: base::ErrEOF at the end
  // of input before a line feed (what came before it is dropped); the read
  // failure.
  base::Result<std::string> ReadLine();

  // The same into secret storage; every byte of it that passed through the
  // buffer is wiped there.
  base::Result<base::SecretBytes> ReadSecretLine();

  // True when bytes read ahead wait in the buffer (the next read may need
  // no read from the descriptor); a reader that polls the descriptor asks
  // this first.
  bool Buffered() const { return begin_ < end_; }
  int fd() const { return fd_; }

 private:
  // Refills the buffer when empty; false at the end of input.
  base::Result<bool> fill();

  int fd_;
  std::array<std::uint8_t, kBufferSize> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace commandbase
