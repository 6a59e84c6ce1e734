#include "companion/cmd/qs-companion/companiongui/customer_console_output.h"

#include <sodium.h>

namespace companiongui {

customerConsoleOutput::~customerConsoleOutput() { Clear(); }

void customerConsoleOutput::cut() {
  std::size_t from = text_.size() - kCustomerConsoleOutputKept;
  while (from < text_.size() && (static_cast<unsigned char>(text_[from]) & 0xC0) == 0x80) ++from;
  sodium_memzero(text_.data(), from);
  text_.erase(0, from);
}

std::size_t customerConsoleOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Byte by byte, so the step cut happens while appending, not only after a
  // long write has grown the text past every bound.
  for (char b : bytes) {
    filter_.Filter(std::string_view(&b, 1), text_);
    if (text_.size() >= kCustomerConsoleOutputCutAt) cut();
  }
  if (text_.size() > kCustomerConsoleOutputKept) cut();
  return bytes.size();
}

std::string customerConsoleOutput::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void customerConsoleOutput::Clear() {
  std::lock_guard lock(mu_);
  if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
  text_.clear();
  filter_.Reset();
}

std::string customerConsoleOutputText(const customerConsoleOutput* output) {
  return output ? output->Text() : std::string();
}

void clearCustomerConsoleOutput(customerConsoleOutput* output) {
  if (output) output->Clear();
}

}  // namespace companiongui
