#include "nativecapture/cursor_switch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace nativecapture {

std::expected<CursorSwitch, std::string> CursorSwitch::Open(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("native cursor mapping unavailable: {}", errno));
  struct stat st{};
  int error = 0;
  void* view = MAP_FAILED;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (st.st_size < static_cast<off_t>(sizeof(std::uint32_t)))
    error = EINVAL;
  else if ((view = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                          0)) == MAP_FAILED)
    error = errno;
  if (error != 0) {
    ::close(fd);
    return std::unexpected(fmt::format("native cursor mapping view unavailable: {}", error));
  }
  return CursorSwitch(fd, static_cast<std::uint32_t*>(view));
}

CursorSwitch::CursorSwitch(CursorSwitch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), view_(std::exchange(other.view_, nullptr)) {}

CursorSwitch::~CursorSwitch() {
  if (view_) ::munmap(view_, sizeof(std::uint32_t));
  if (fd_ >= 0) ::close(fd_);
}

bool CursorSwitch::On() const { return std::atomic_ref<std::uint32_t>(*view_).load() != 0; }

}  // namespace nativecapture
