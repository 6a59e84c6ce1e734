// productConsoleWriter: the console product host's output. Each write goes to
// the descriptor whole under one mutex, so lines of the product loop, the
// attempt workers, the LAN control and the console reader never interleave
// within a write.
#pragma once

#include <mutex>
#include <string_view>

#include "companion/e2ee/process_dispatcher.h"

namespace productconsole {

class productConsoleWriter final : public e2ee::LocalTextWriter {
 public:
  // `fd` is not owned.
  explicit productConsoleWriter(int fd) : fd_(fd) {}
  // Writes all of `text`, retrying short writes; a failing descriptor drops
  // the rest of that write.
  void WriteText(std::string_view text) override;

 private:
  std::mutex mu_;
  const int fd_;
};

}  // namespace productconsole
