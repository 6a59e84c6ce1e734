#include "companion/cmd/qs-companion/productconsole/console_output_filter.h"

#include <sodium.h>

#include "base/utf8.h"

namespace productconsole {

namespace {

constexpr unsigned char kESC = 0x1b;
constexpr unsigned char kBEL = 0x07;
constexpr std::uint32_t kReplacement = 0xFFFD;

// The number of bytes of the character `lead` starts, 0 when it starts none.
int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `b` may stand at `index` (1-3) of the character led by `lead`
// (the well-formed sequences: no overlong forms, no surrogates, <= U+10FFFF).
bool continuationFits(unsigned char lead, std::size_t index, unsigned char b) {
  unsigned char lo = 0x80, hi = 0xBF;
  if (index == 1) {
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  return b >= lo && b <= hi;
}

std::uint32_t decode(const std::string& s) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (s.size()) {
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

}  // namespace

consoleOutputFilter::~consoleOutputFilter() { Reset(); }

void consoleOutputFilter::Reset() {
  if (!pending_.empty()) sodium_memzero(pending_.data(), pending_.size());
  pending_.clear();
  escape_ = 0;
  cr_ = false;
}

void consoleOutputFilter::appendRune(std::uint32_t cp, std::string& out) {
  if (cp >= 0x80 && cp <= 0x9F) return;
  base::AppendUTF8(out, static_cast<char32_t>(cp));
}

// One byte of text: completes, extends or breaks the pending character.
void consoleOutputFilter::text(unsigned char b, std::string& out) {
  for (;;) {
    if (pending_.empty()) {
      int length = sequenceLength(b);
      if (length == 1) {
        appendRune(b, out);
      } else if (length == 0) {
        appendRune(kReplacement, out);
      } else {
        pending_.push_back(static_cast<char>(b));
      }
      return;
    }
    auto lead = static_cast<unsigned char>(pending_[0]);
    if (continuationFits(lead, pending_.size(), b)) {
      pending_.push_back(static_cast<char>(b));
      if (pending_.size() == static_cast<std::size_t>(sequenceLength(lead))) {
        appendRune(decode(pending_), out);
        sodium_memzero(pending_.data(), pending_.size());
        pending_.clear();
      }
      return;
    }
    // The pending bytes can no longer form a character: one U+FFFD for the
    // lead, then the rest (all continuation bytes, each invalid alone) and b
    // are taken again.
    std::string rest = pending_.substr(1);
    sodium_memzero(pending_.data(), pending_.size());
    pending_.clear();
    appendRune(kReplacement, out);
    for (char c : rest) text(static_cast<unsigned char>(c), out);
  }
}

void consoleOutputFilter::Filter(std::string_view in, std::string& out) {
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    switch (escape_) {
      case 1:
        escape_ = b == '[' ? 2 : b == ']' ? 3 : 0;
        continue;
      case 2:
        if (b >= 0x40 && b <= 0x7E) escape_ = 0;
        continue;
      case 3:
        if (b == kBEL) escape_ = 0;
        if (b == kESC) escape_ = 4;
        continue;
      case 4:
        escape_ = b == '\\' ? 0 : 3;
        continue;
      default:
        break;
    }
    if (b == kESC) {
      escape_ = 1;
      continue;
    }
    if (b == '\r') {
      cr_ = true;
      text('\n', out);
      continue;
    }
    if (b == '\n' && cr_) {
      cr_ = false;
      continue;
    }
    cr_ = false;
    if ((b <= 0x08) || (b >= 0x0B && b <= 0x1F) || b == 0x7F) continue;
    text(b, out);
  }
}

void filteredLocalTextWriter::WriteText(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string shown;
  shown.reserve(text.size());
  filter_.Filter(text, shown);
  if (!shown.empty() && next_) next_->WriteText(shown);
}

}  // namespace productconsole
