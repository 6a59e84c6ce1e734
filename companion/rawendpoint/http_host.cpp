// The HTTP connection server's check of a request's Host field: a valid
// uri-host (a reg-name or a bracketed IP-literal) and an optional port.
#include <arpa/inet.h>

#include <cctype>
#include <string>
#include <string_view>

#include "companion/rawendpoint/http_server_internal.h"

namespace rawendpoint::http_internal {
namespace {

bool IsUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// reg-name: unreserved, percent escapes and sub-delims, possibly empty.
bool IsRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(s[i]) && !IsSubDelim(s[i])) {
      return false;
    }
  }
  return true;
}

// IPv6address or IPvFuture, between the brackets of an IP-literal.
bool IsIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (char c : s.substr(1, dot - 1))
      if (!IsHex(c)) return false;
    for (char c : s.substr(dot + 1))
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
    return true;
  }
  in6_addr addr;
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

}  // namespace

// Host = uri-host [ ":" port ], port = *DIGIT.
bool IsHostValue(std::string_view v) {
  std::string_view host = v, port;
  if (v.starts_with('[')) {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || !IsIPLiteral(v.substr(1, close - 1))) return false;
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    host = {};
    port = rest.empty() ? rest : rest.substr(1);
  } else if (std::size_t colon = v.find(':'); colon != std::string_view::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return IsRegName(host);
}

}  // namespace rawendpoint::http_internal
