// consoleOutputFilter: makes an outside program's console text safe to show.
//
// The packaged core is an outside program; the text it writes for the local
// person must not act on the terminal (set its title, move the cursor, reach
// the clipboard). The filter keeps printable text and line structure only:
//
//   - escape sequences are dropped whole: ESC "[" ... final byte 0x40-0x7E
//     (control sequence), ESC "]" ... BEL or ESC "\" (operating-system
//     command), ESC and any other byte (two-byte escape);
//   - a carriage return becomes a line feed, and a line feed right after it
//     is dropped, so CR, LF and CR LF each end one line;
//   - the C0 controls but TAB and LF, and DEL, are dropped;
//   - UTF-8 is assembled across writes; a byte that cannot start or continue
//     a well-formed character becomes U+FFFD (one per byte); the C1 controls
//     U+0080-U+009F are dropped.
//
// The state (escape state 0-4, the pending UTF-8 bytes, the last byte being a
// carriage return) carries from one Filter call to the next. Not safe for
// concurrent use; filteredLocalTextWriter adds the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "companion/e2ee/process_dispatcher.h"

namespace productconsole {

class consoleOutputFilter {
 public:
  consoleOutputFilter() = default;
  ~consoleOutputFilter();  // wipes the pending bytes
  consoleOutputFilter(const consoleOutputFilter&) = delete;
  consoleOutputFilter& operator=(const consoleOutputFilter&) = delete;

  // Appends the shown form of `in` to `out`.
  void Filter(std::string_view in, std::string& out);
  // Forgets the state (wiping the pending bytes).
  void Reset();

 private:
  void text(unsigned char b, std::string& out);
  void appendRune(std::uint32_t cp, std::string& out);

  int escape_ = 0;
  bool cr_ = false;
  std::string pending_;
};

// A LocalTextWriter that passes each write through one filter, under one
// lock, to `next`.
class filteredLocalTextWriter final : public e2ee::LocalTextWriter {
 public:
  explicit filteredLocalTextWriter(std::shared_ptr<e2ee::LocalTextWriter> next)
      : next_(std::move(next)) {}
  void WriteText(std::string_view text) override;

 private:
  std::mutex mu_;
  consoleOutputFilter filter_;
  const std::shared_ptr<e2ee::LocalTextWriter> next_;
};

}  // namespace productconsole
