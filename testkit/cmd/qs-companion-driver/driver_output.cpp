#include "testkit/cmd/qs-companion-driver/driver_output.h"

#include <cstdio>
#include <mutex>

namespace qsdriver {
namespace {

std::mutex outMu;

}  // namespace

std::string Escaped(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(char(c));
    } else {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

void Print(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Fail(std::string_view what, const base::Error& err) {
  // Our own error texts only; a peer's bytes never reach them unescaped.
  Print("error " + std::string(what) + ": " + Escaped(err.Message()));
  return 1;
}

std::string Hex(base::ByteView bytes) { return base::ToHex(bytes); }

}  // namespace qsdriver
