#include <unicode/uidna.h>

#include <memory>
#include <string>

#include "companion/cspconnectioninfo/endpoint.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint32_t kIDNAOptions = UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_USE_STD3_RULES |
                                       UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
// Hyphens in the third and fourth place are not refused (CheckHyphens off, as
// browsers do): real host names such as "r3---sn-x" carry them, and leading
// and trailing hyphens are refused by the label rule below anyway.
constexpr std::uint32_t kIgnoredIDNAErrors = UIDNA_ERROR_HYPHEN_3_4;

struct IDNAFree {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

const UIDNA* Converter() {
  static const std::unique_ptr<UIDNA, IDNAFree> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IDNAFree> made(uidna_openUTS46(kIDNAOptions, &status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return idna.get();
}

// One UTS #46 conversion into `out`; false on any error that counts.
template <typename Convert>
bool Run(Convert convert, std::string_view in, std::string& out) {
  const UIDNA* idna = Converter();
  if (idna == nullptr) return false;
  char buffer[1024];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      convert(idna, in.data(), int32_t(in.size()), buffer, int32_t(sizeof buffer), &info, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
      (info.errors & ~kIgnoredIDNAErrors) != 0 || length < 0 || length >= int32_t(sizeof buffer))
    return false;
  out.assign(buffer, std::size_t(length));
  return true;
}

bool LabelsValid(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool validDNSALabel(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.back() == '.') return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  std::string unicode, ascii;
  if (!Run(uidna_nameToUnicodeUTF8, name, unicode) ||
      !Run(uidna_nameToASCII_UTF8, unicode, ascii) || ascii != name)
    return false;
  return LabelsValid(name);
}

}  // namespace cspconnectioninfo
