// Block and line writers on file descriptors.
#pragma once

#include "processloopback/capture.h"

namespace processloopback {

// Writes each block with write(2), resuming after a signal or a partial
// write. A descriptor has no buffer of ours to flush, so the write is the
// flush. Fails on the first error (EPIPE once the reader has gone, with
// SIGPIPE ignored).
class FdBlockWriter final : public BlockWriter {
 public:
  explicit FdBlockWriter(int fd) : fd_(fd) {}
  bool WriteBlock(std::span<const std::uint8_t, kBlockBytes> block) override;

 private:
  int fd_;
};

// Writes each line and its newline in one write; errors are ignored, as a
// diagnostics line has no one to report to.
class FdLineWriter final : public LineWriter {
 public:
  explicit FdLineWriter(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;

 private:
  int fd_;
};

}  // namespace processloopback
