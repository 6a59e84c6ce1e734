// Where the Y4M stream goes: standard output in the program, a pipe or a
// buffer in tests.
//
// The stream's writers use the three operations of C stdio that the stream's
// rules are stated in: one print of a text line, one write of a frame's bytes,
// one flush. None of them is called from two threads at once: without the
// asynchronous writer only the capture thread writes, with it only the writer
// thread does (after the header).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace nativecapture {

class Y4MOutput {
 public:
  virtual ~Y4MOutput() = default;
  // Prints `text` (the header or a frame line, with its newline); false when
  // the print failed.
  virtual bool Print(std::string_view text) = 0;
  // Writes `bytes` and returns how many were written: all of them unless the
  // write failed.
  virtual std::size_t Write(std::span<const std::uint8_t> bytes) = 0;
  // Hands everything buffered to the reader; false when that failed.
  virtual bool Flush() = 0;
};

// A Y4MOutput over a C stream (stdout in the program). The stream is used in
// byte mode: on this platform there is no newline translation to switch off.
// A reader that closed its end makes the write or the flush fail (the program
// ignores SIGPIPE so that this is a failed call, not the end of the process).
// Does not own or close the stream.
class StdioY4MOutput final : public Y4MOutput {
 public:
  explicit StdioY4MOutput(std::FILE* stream) : stream_(stream) {}
  bool Print(std::string_view text) override;
  std::size_t Write(std::span<const std::uint8_t> bytes) override;
  bool Flush() override;

 private:
  std::FILE* stream_;
};

}  // namespace nativecapture
