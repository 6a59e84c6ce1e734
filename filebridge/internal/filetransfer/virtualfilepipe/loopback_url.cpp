#include "filebridge/internal/filetransfer/virtualfilepipe/loopback_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace virtualfilepipe {

std::optional<LoopbackURL> ParseLoopbackURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view authority = url.substr(kScheme.size());
  // Anything after the authority (a path, query or fragment), user
  // information and escapes are all refused.
  if (authority.find_first_of("/?#@%\\") != std::string_view::npos || authority.empty())
    return std::nullopt;
  LoopbackURL out;
  out.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1 ||
        std::memcmp(&a6, &in6addr_loopback, sizeof a6) != 0)
      return std::nullopt;
  } else {
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return std::nullopt;
    }
    in_addr a4{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1 ||
        (ntohl(a4.s_addr) >> 24) != 127)
      return std::nullopt;
  }
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  out.address = std::string(host);
  return out;
}

}  // namespace virtualfilepipe
