// A buffered reader over a connection whose buffered bytes pass on.
//
// Protocols that read a handshake line by line and then hand the connection
// to a framed stream must not lose what the reader has already taken from the
// socket past the last line: the relay may send its first frame in the same
// segment as its completion line. So the reader itself moves to the next
// owner (it is held by unique_ptr), or hands its buffered bytes over with
// TakeBuffered() when the next owner reads the connection directly.
//
// Reads are served from the buffer first; a read into a caller's buffer at
// least as large as ours bypasses it when it is empty. The buffer is
// allocated on the first read that needs it, without being filled, so a
// large one costs memory only where bytes arrive. Bytes are wiped as they
// leave it, and those still held when the reader goes (it may hold
// application bytes).
//
// Not thread-safe: one reader at a time (callers serialise with their read
// lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace cspcarrier {

class BufferedReader : public base::Reader {
 public:
  // Reads from `source`, which must outlive the reader; `capacity` > 0.
  BufferedReader(base::Reader& source, std::size_t capacity);
  ~BufferedReader() override;
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // base::Reader: bytes from the buffer when it holds any, else one read of
  // the source. The source's error is returned as it came.
  base::IOResult Read(base::MutableByteView buf) override;

  // One byte. The source's error (ErrEOF at a clean end) when none arrives.
  base::Result<std::uint8_t> ReadByte();

  // Waits until at least one byte is buffered without consuming it (a peek):
  // one read of the source when the buffer is empty. The source's error when
  // nothing arrived.
  base::Error Fill();

  // How many bytes the buffer holds now.
  std::size_t Buffered() const { return end_ - start_; }
  std::size_t Capacity() const { return capacity_; }

  // The buffered bytes, removed from the buffer (wiped there): for a next
  // owner that reads the source itself from here on.
  base::Bytes TakeBuffered();

 private:
  // One read of the source into the emptied buffer; n -1 when the source
  // claimed an impossible count.
  base::IOResult ReadSource();
  void WipeHeld();

  base::Reader& source_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // capacity_ bytes once allocated
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace cspcarrier
