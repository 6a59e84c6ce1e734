#include "companion/cspcompanionrecords/security_relay_choice.h"

#include <cstdint>

namespace cspcompanionrecords {
namespace {

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits only, 1 to 65535; any number of leading zeros.
bool parsePort(std::string_view text, std::uint32_t& port) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  port = value;
  return true;
}

bool acceptableHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (c == '/' || c == '\\' || c == '@' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
        c == '[' || c == ']')
      return false;
  }
  return host.find("://") == std::string_view::npos;
}

}  // namespace

base::Result<std::string> normalizeSecurityRelayChoice(std::string_view text) {
  const std::string_view choice = trim(text);
  if (choice.empty() || choice == "auto") return std::string("auto");

  const std::size_t colon = choice.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(ErrFixedSecurityRelay);
  std::string_view host = choice.substr(0, colon);
  std::uint32_t port = 0;
  if (!parsePort(choice.substr(colon + 1), port)) return base::Fail(ErrFixedSecurityRelay);

  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const bool hasColon = host.find(':') != std::string_view::npos;
  if (!acceptableHost(host) || (hasColon && !bracketed)) return base::Fail(ErrFixedSecurityRelay);

  std::string out;
  if (hasColon) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

}  // namespace cspcompanionrecords
