#include "companion/cmd/qs-companion/productconsole/product_console_writer.h"

#include <unistd.h>

#include <cerrno>

namespace productconsole {

void productConsoleWriter::WriteText(std::string_view text) {
  std::lock_guard lock(mu_);
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace productconsole
