#include "processloopback/fd_writers.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace processloopback {
namespace {

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool FdBlockWriter::WriteBlock(std::span<const std::uint8_t, kBlockBytes> block) {
  return WriteAll(fd_, block.data(), block.size());
}

void FdLineWriter::WriteLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  WriteAll(fd_, text.data(), text.size());
}

}  // namespace processloopback
