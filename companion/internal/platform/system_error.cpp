#include "companion/internal/platform/system_error.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

std::string SystemError::Message() const {
  char buf[128];
  // GNU strerror_r: returns a pointer that may or may not point into buf.
  const char* text = ::strerror_r(code_, buf, sizeof buf);
  return operation_ + ": " + text;
}

base::Error SystemFailure(std::string_view operation, int code) {
  return base::Error::Typed(std::make_shared<SystemError>(std::string(operation), code));
}

base::Error LastSystemFailure(std::string_view operation) {
  return SystemFailure(operation, errno);
}

int ErrnoOf(const base::Error& err) {
  const SystemError* detail = base::As<SystemError>(err);
  return detail ? detail->code() : 0;
}

}  // namespace platform
