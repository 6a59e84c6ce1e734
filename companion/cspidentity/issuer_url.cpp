// The issuer rule (accountIssuer): an https URL that a URL parser reads and
// writes back unchanged. Rather than parse and compare, the text is read in
// the one spelling the parser itself writes, and anything that could be
// spelled another way is refused:
//   - the host in lower case: a domain that IDNA (UTS #46, as URL parsers
//     run it) gives back as it is, a dotted-quad IPv4 address in plain
//     decimal, or an IPv6 address in brackets in its compressed lower-case
//     form; a domain whose last label is a number is read as IPv4 and
//     written in dotted-quad form ("1.2.3" becomes "1.2.0.3");
//   - a port of 1 to 5 digits without a leading zero, at most 65535, and not
//     443, which a parser drops as the scheme's default;
//   - a path of "/"-separated segments of URL unreserved characters,
//     sub-delimiters, ":", "@" and percent escapes of two hex digits, kept
//     as written, with no "." or ".." segment (in any escaped form), which a
//     parser removes.
#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "companion/cspidentity/account_authority.h"

namespace cspidentity {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// ---- host -------------------------------------------------------------------

// 0 to 255 in decimal, without a leading zero.
bool DecimalOctet(std::string_view s) {
  if (s.empty() || s.size() > 3 || !AllOf(s, Digit) || (s.size() > 1 && s[0] == '0')) return false;
  return std::stoi(std::string(s)) <= 255;
}

bool CanonicalIPv4(std::string_view host) {
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    if (!DecimalOctet(host.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 4;
    host.remove_prefix(dot + 1);
  }
}

// A URL parser reads a host whose last label (after one trailing dot) is a
// decimal or 0x number as an IPv4 address.
bool EndsInNumber(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && AllOf(last, Digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         AllOf(last.substr(2), Hex);
}

// The eight pieces, lower-case hex without leading zeros, the first longest
// run of two or more zero pieces written as "::".
std::string SerialiseIPv6(const std::array<std::uint8_t, 16>& a) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned(a[2 * i]) << 8) | a[2 * i + 1];
  int runStart = -1, runLength = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > runLength && j - i >= 2) runStart = i, runLength = j - i;
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      out += i == 0 ? "::" : ":";
      i += runLength - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    do {
      piece.insert(piece.begin(), kDigits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

bool CanonicalIPv6(std::string_view literal) {
  if (literal.empty() || literal.size() > 45) return false;
  std::array<std::uint8_t, 16> address{};
  // inet_pton needs a terminated string; a zone ("%") is refused by it.
  if (inet_pton(AF_INET6, std::string(literal).c_str(), address.data()) != 1) return false;
  return SerialiseIPv6(address) == literal;
}

// IDNA as URL parsers run it: no hyphen rules, no DNS length limits, no
// STD3 character rules.
constexpr std::uint32_t kIgnoredIDNAErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

struct IDNAFree {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

const UIDNA* Converter() {
  static const std::unique_ptr<UIDNA, IDNAFree> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IDNAFree> made(uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return idna.get();
}

// Lower-case letters, digits, "-", "_" and ".", which IDNA gives back as
// they are (an "xn--" label must hold valid Punycode).
bool CanonicalDomain(std::string_view host) {
  for (char c : host)
    if (!Lower(c) && !Digit(c) && c != '-' && c != '_' && c != '.') return false;
  const UIDNA* idna = Converter();
  if (idna == nullptr) return false;
  char buffer[kMaxIssuerBytes + 1];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), int32_t(host.size()), buffer,
                                                int32_t(sizeof buffer), &info, &status);
  return U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING &&
         (info.errors & ~kIgnoredIDNAErrors) == 0 && length >= 0 &&
         std::string_view(buffer, std::size_t(length)) == host;
}

bool CanonicalHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[')
    return host.size() > 2 && host.back() == ']' && CanonicalIPv6(host.substr(1, host.size() - 2));
  if (EndsInNumber(host)) return CanonicalIPv4(host);
  return CanonicalDomain(host);
}

// ---- port and path ----------------------------------------------------------

bool CanonicalPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || !AllOf(port, Digit) || (port.size() > 1 && port[0] == '0'))
    return false;
  const int value = std::stoi(std::string(port));
  return value <= 65535 && value != 443;
}

bool PathChar(char c) {
  if (Lower(c) || (c >= 'A' && c <= 'Z') || Digit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// "." written as itself or as "%2e"/"%2E".
bool DotSegment(std::string_view segment) {
  auto dot = [&](std::size_t& at) {
    if (segment.substr(at, 1) == ".") return at += 1, true;
    if (segment.size() - at >= 3 && segment[at] == '%' && segment[at + 1] == '2' &&
        (segment[at + 2] == 'e' || segment[at + 2] == 'E'))
      return at += 3, true;
    return false;
  };
  std::size_t at = 0;
  if (!dot(at)) return false;
  if (at == segment.size()) return true;
  return dot(at) && at == segment.size();
}

// Each segment after a "/": path characters and "%" with two hex digits.
bool CanonicalPath(std::string_view path) {
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (DotSegment(segment)) return false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] == '%') {
        if (i + 2 >= segment.size() || !Hex(segment[i + 1]) || !Hex(segment[i + 2])) return false;
        i += 2;
      } else if (!PathChar(segment[i])) {
        return false;
      }
    }
    path.remove_prefix(segment.size());
  }
  return true;
}

}  // namespace

bool accountIssuer(std::string_view issuer) {
  constexpr std::string_view kScheme = "https://";
  if (issuer.empty() || issuer.size() > kMaxIssuerBytes || !issuer.starts_with(kScheme) ||
      issuer.ends_with('/'))
    return false;
  std::string_view rest = issuer.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty()) return false;
  // The port follows the last ":" outside an IPv6 literal's brackets.
  const std::size_t close = authority.front() == '[' ? authority.find(']') : 0;
  if (close == std::string_view::npos) return false;
  const std::size_t colon = authority.find(':', close);
  if (colon != std::string_view::npos && !CanonicalPort(authority.substr(colon + 1))) return false;
  return CanonicalHost(authority.substr(0, colon)) && CanonicalPath(path);
}

}  // namespace cspidentity
