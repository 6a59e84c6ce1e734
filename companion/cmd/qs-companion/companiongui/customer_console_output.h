// customerConsoleOutput: the console output the product window shows.
//
// The product session of the window writes its console text here (it is that
// session's output writer); the window's state takes a copy of the shown text
// every 200 ms. Every write passes through the console output filter (escape
// sequences dropped, CR / LF / CR LF each one line end, controls but tab and
// line feed dropped, UTF-8 assembled across writes), so what the window shows
// never carries terminal controls.
//
// Bounds: the shown text keeps at most 32768 bytes after every Write. While a
// write appends, the text is cut as soon as it reaches 36865 bytes, so it is
// trimmed in steps rather than on every character; each cut keeps the last
// 32768 bytes, moved forward to the start of a UTF-8 character.
//
// Thread-safe: one lock guards the buffer, held only for the work on it (it is
// never held while taking another lock).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "companion/cmd/qs-companion/productconsole/console_output_filter.h"

namespace companiongui {

inline constexpr std::size_t kCustomerConsoleOutputKept = 32768;
inline constexpr std::size_t kCustomerConsoleOutputCutAt = 36865;

class customerConsoleOutput {
 public:
  customerConsoleOutput() = default;
  ~customerConsoleOutput();  // wipes what it holds
  customerConsoleOutput(const customerConsoleOutput&) = delete;
  customerConsoleOutput& operator=(const customerConsoleOutput&) = delete;

  // Takes every byte of `bytes`; always reports all of them written.
  std::size_t Write(std::string_view bytes);
  // A copy of the shown text.
  std::string Text() const;
  // Overwrites the shown text and the pending bytes with zeros, then empties
  // both and resets the filter.
  void Clear();

 private:
  void cut();

  mutable std::mutex mu_;
  std::string text_;
  productconsole::consoleOutputFilter filter_;  // holds pending, escape and cr
};

// Text() of `output`, empty for an absent buffer; Clear() that does nothing
// for an absent one.
std::string customerConsoleOutputText(const customerConsoleOutput* output);
void clearCustomerConsoleOutput(customerConsoleOutput* output);

}  // namespace companiongui
