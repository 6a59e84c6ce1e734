#include "companion/cmd/qs-companion/productinvitation/invitation_payload.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

#include "companion/cspconnectioninfo/ip_address.h"

namespace productinvitation {

using cspwormhole::Time;

base::Result<cspwormhole::ConnectionData> newCompanionInvitationAt(std::string_view computerID,
                                                                   std::string_view address,
                                                                   base::ByteView password,
                                                                   std::string_view search,
                                                                   Time expiry, Time now) {
  if (now.IsZero()) return std::unexpected(ErrInvitationTime);
  cspwormhole::ConnectionData d;
  d.Format = std::string(cspwormhole::kFormat);
  d.CompanionID = std::string(computerID);
  d.Address = std::string(address);
  d.Password.assign(password.begin(), password.end());
  d.Search = std::string(search);
  d.MediaRelay.Status = std::string(cspwormhole::kMediaRelayUnavailable);
  const Time cap = now.Add(std::chrono::minutes(5));
  d.ExpiresAt = (Before(expiry, cap) ? expiry : cap).UTC();
  if (base::Error err = d.Validate(now)) return std::unexpected(err);
  return d;
}

std::vector<std::string> localProductLANAddresses(std::string_view port) {
  std::vector<std::string> out;
  long long value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs gives one entry per address; entries of one interface are
  // scanned together so that the 12-entry rule applies per interface.
  std::vector<std::string> names;
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_name && std::find(names.begin(), names.end(), a->ifa_name) == names.end())
      names.emplace_back(a->ifa_name);
  for (const auto& name : names) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name || name != a->ifa_name || !a->ifa_addr) continue;
      if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      std::string entry;
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        const std::uint32_t ip = ntohl(sin->sin_addr.s_addr);
        if (ip == 0 || (ip >> 24) == 127 || (ip >> 16) == 0xa9fe) continue;
        ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        entry = std::string(text) + ":" + std::string(port);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        const in6_addr& ip = sin6->sin6_addr;
        if (IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_LINKLOCAL(&ip))
          continue;
        if (IN6_IS_ADDR_V4MAPPED(&ip)) {
          const std::uint8_t* b = ip.s6_addr + 12;
          if (b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
        }
        ::inet_ntop(AF_INET6, &ip, text, sizeof text);
        entry = "[" + std::string(text) + "]:" + std::string(port);
      } else {
        continue;
      }
      out.push_back(std::move(entry));
      if (out.size() >= 12) break;
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> invitationLANAddress(std::string_view listenAddress) {
  std::string host, port;
  if (!cspwormhole::SplitHostPort(listenAddress, host, port))
    return std::unexpected(ErrListenAddress);
  if (!host.empty()) {
    auto ip = cspconnectioninfo::ParseIPAddress(host);
    if (!ip || !ip->IsUnspecified()) return std::string(listenAddress);
  }
  auto list = localProductLANAddresses(port);
  if (list.empty()) return std::unexpected(ErrNoLANAddress);
  return list.front();
}

}  // namespace productinvitation
