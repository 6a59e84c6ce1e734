#include "companion/turnaccess/descriptor.h"

#include <algorithm>

#include "companion/turnaccess/grant.h"

namespace turnaccess {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? char(x - 'A' + 'a') : x) == y;
         });
}

bool ForbiddenInHost(char c) { return c == '/' || c == '%' || c == '@' || c == ' '; }

// A host name or IPv4 address has no colon or bracket; an IPv6 literal stands
// in one pair of brackets. Anything else would split into another host and
// port in the TURN client than the ones checked here.
bool WellFormedHost(std::string_view host) {
  if (host.front() != '[') return host.find_first_of(":[]") == std::string_view::npos;
  return host.size() > 2 && host.back() == ']' &&
         host.substr(1, host.size() - 2).find_first_of("[]") == std::string_view::npos;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + std::uint32_t(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<TurnURL> ParseTurnURL(std::string_view url) {
  if (url.size() > kMaxTurnURLBytes) return std::nullopt;
  // Control characters (carriage return, line feed, tab among them) and
  // fragments are refused wherever they stand.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '#') return std::nullopt;

  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  TurnURL out;
  const std::string_view scheme = url.substr(0, colon);
  if (EqualsIgnoringCase(scheme, "turns"))
    out.secure = true;
  else if (!EqualsIgnoringCase(scheme, "turn"))
    return std::nullopt;

  const std::string_view rest = url.substr(colon + 1);
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const std::string_view hostPort = rest.substr(0, question);
  const std::string_view query = rest.substr(question + 1);

  // The port follows the last colon, so an IPv6 literal keeps its own colons.
  const std::size_t portColon = hostPort.rfind(':');
  if (portColon == std::string_view::npos || portColon == 0) return std::nullopt;
  const std::string_view host = hostPort.substr(0, portColon);
  if (std::any_of(host.begin(), host.end(), ForbiddenInHost) || !WellFormedHost(host))
    return std::nullopt;
  auto port = ParsePort(hostPort.substr(portColon + 1));
  if (!port) return std::nullopt;

  constexpr std::string_view kTransport = "transport=";
  if (!query.starts_with(kTransport)) return std::nullopt;
  const std::string_view transport = query.substr(kTransport.size());
  if (transport == "tcp" || (transport == "udp" && !out.secure)) {
    out.host = std::string(host);
    out.port = *port;
    out.transport = std::string(transport);
    return out;
  }
  return std::nullopt;
}

base::Error Descriptor::Validate() const {
  if (!ValidNodeID(NodeID) || URLs.empty() || URLs.size() > kMaxTurnURLs) return ErrConfiguration;
  for (std::size_t i = 0; i < URLs.size(); ++i) {
    if (!ParseTurnURL(URLs[i])) return ErrConfiguration;
    if (std::find(URLs.begin(), URLs.begin() + std::ptrdiff_t(i), URLs[i]) !=
        URLs.begin() + std::ptrdiff_t(i))
      return ErrConfiguration;
  }
  return {};
}

}  // namespace turnaccess
