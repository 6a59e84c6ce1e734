// The cursor switch: a 4-byte POSIX shared-memory object, named by the
// starting program, whose non-zero value asks for the pointer to be drawn.
//
// The object is opened read-write and never created; the program only reads
// it, once per loop iteration, with an atomic load. An object smaller than 4
// bytes cannot be mapped safely (reading past its end would end the process)
// and is refused like a view that cannot be mapped.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace nativecapture {

class CursorSwitch {
 public:
  // Opens and maps `name` (shm_open). On failure, the diagnostics line
  // ("native cursor mapping unavailable: %lu" or "native cursor mapping view
  // unavailable: %lu" with the errno), without its newline.
  static std::expected<CursorSwitch, std::string> Open(const std::string& name);

  CursorSwitch(CursorSwitch&& other) noexcept;
  CursorSwitch& operator=(CursorSwitch&&) = delete;
  ~CursorSwitch();

  // Whether the pointer is to be drawn now.
  bool On() const;

 private:
  CursorSwitch(int fd, std::uint32_t* view) : fd_(fd), view_(view) {}
  int fd_ = -1;
  std::uint32_t* view_ = nullptr;
};

}  // namespace nativecapture
