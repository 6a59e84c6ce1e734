#include "companion/cspconnectioninfo/ip_address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <span>
#include <vector>

namespace cspconnectioninfo {
namespace {

// The fixed tables, as their texts.
constexpr std::string_view kRefusedIPv4[] = {
    "0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
    "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4"};
constexpr std::string_view kRefusedIPv6[] = {"2001:db8::/32"};
constexpr std::string_view kAcceptedIPv6[] = {
    "2001:200::/23",  "2001:400::/23",  "2001:600::/23",  "2001:800::/22",  "2001:c00::/23",
    "2001:e00::/23",  "2001:1200::/23", "2001:1400::/22", "2001:1800::/23", "2001:1a00::/23",
    "2001:1c00::/22", "2001:2000::/19", "2001:4000::/23", "2001:4200::/23", "2001:4400::/23",
    "2001:4600::/23", "2001:4800::/23", "2001:4a00::/23", "2001:4c00::/23", "2001:5000::/20",
    "2001:8000::/19", "2001:a000::/20", "2001:b000::/20", "2003::/18",      "2400::/12",
    "2410::/12",      "2600::/12",      "2610::/23",      "2620::/23",      "2630::/12",
    "2800::/12",      "2a00::/12",      "2a10::/12",      "2c00::/12"};
static_assert(std::size(kRefusedIPv4) == 15 && std::size(kAcceptedIPv6) == 34);

IPPrefixValue PrefixFromText(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto address = ParseIPAddress(text.substr(0, slash));
  unsigned bits = 0;
  for (char c : text.substr(slash + 1)) bits = bits * 10 + unsigned(c - '0');
  if (!address || slash == std::string_view::npos || bits > address->size() * 8) __builtin_trap();
  return {*address, bits};
}

struct Tables {
  std::vector<IPPrefixValue> refusedIPv4, refusedIPv6, acceptedIPv6;
  Tables() {
    for (auto t : kRefusedIPv4) refusedIPv4.push_back(PrefixFromText(t));
    for (auto t : kRefusedIPv6) refusedIPv6.push_back(PrefixFromText(t));
    for (auto t : kAcceptedIPv6) acceptedIPv6.push_back(PrefixFromText(t));
  }
};

const Tables& BuiltInTables() {
  static const Tables tables;
  return tables;
}

bool InAny(std::span<const IPPrefixValue> table, const IPAddress& a) {
  for (const auto& p : table)
    if (p.Contains(a)) return true;
  return false;
}

}  // namespace

bool IPAddress::IsIPv4Mapped() const {
  if (family != IPFamily::kIPv6) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

bool IPAddress::IsUnspecified() const {
  if (family == IPFamily::kInvalid) return false;
  for (std::size_t i = 0; i < size(); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool IPAddress::IsLoopback() const {
  if (family == IPFamily::kIPv4) return bytes[0] == 127;
  if (family != IPFamily::kIPv6) return false;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool IPAddress::IsMulticast() const {
  if (family == IPFamily::kIPv4) return (bytes[0] & 0xF0) == 0xE0;
  return family == IPFamily::kIPv6 && bytes[0] == 0xFF;
}

bool IPAddress::IsLinkLocalUnicast() const {
  if (family == IPFamily::kIPv4) return bytes[0] == 169 && bytes[1] == 254;
  return family == IPFamily::kIPv6 && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

bool IPPrefixValue::Contains(const IPAddress& a) const {
  if (a.family != network.family || a.family == IPFamily::kInvalid) return false;
  const unsigned whole = bits / 8, rest = bits % 8;
  for (unsigned i = 0; i < whole; ++i)
    if (a.bytes[i] != network.bytes[i]) return false;
  if (rest == 0) return true;
  const std::uint8_t mask = std::uint8_t(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (network.bytes[whole] & mask);
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // inet_pton needs a terminated string; addresses are short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  IPAddress out;
  std::string address(text);
  if (const std::size_t percent = address.find('%'); percent != std::string::npos) {
    out.zone = address.substr(percent + 1);
    address.resize(percent);
    if (out.zone.empty()) return std::nullopt;
    for (char c : out.zone)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
        return std::nullopt;
    if (inet_pton(AF_INET6, address.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.family = IPFamily::kIPv6;
    return out;
  }
  if (address.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, address.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.family = IPFamily::kIPv4;
  } else {
    if (inet_pton(AF_INET6, address.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.family = IPFamily::kIPv6;
  }
  return out;
}

std::string FormatIPAddress(const IPAddress& a) {
  char buffer[48];
  if (a.family == IPFamily::kIPv4) {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2],
                  a.bytes[3]);
    return buffer;
  }
  if (a.family != IPFamily::kIPv6) return {};
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = unsigned(a.bytes[2 * i]) << 8 | a.bytes[2 * i + 1];
  // The longest run of zero groups; a single zero group is never compressed.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    out += buffer;
  }
  return out;
}

bool publicGlobalAddress(const IPAddress& a) {
  if (a.family == IPFamily::kInvalid || a.IsUnspecified() || a.IsLoopback() ||
      a.IsLinkLocalUnicast() || a.IsMulticast() || a.IsIPv4Mapped())
    return false;
  const Tables& tables = BuiltInTables();
  if (a.family == IPFamily::kIPv4) return !InAny(tables.refusedIPv4, a);
  if ((a.bytes[0] & 0xFE) == 0xFC) return false;  // unique local, fc00::/7
  if (InAny(tables.refusedIPv6, a)) return false;
  return InAny(tables.acceptedIPv6, a);
}

bool validIPLiteral(std::string_view text) {
  auto a = ParseIPAddress(text);
  return a && a->zone.empty() && !a->IsIPv4Mapped() && FormatIPAddress(*a) == text;
}

}  // namespace cspconnectioninfo
