#include "companion/cspcarrier/endpoint.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "companion/cspcarrier/endpoint_tls.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/websocket.h"

namespace cspcarrier {

using cspconnectioninfo::FixedServiceEndpoint;
using cspconnectioninfo::IPAddress;
using cspconnectioninfo::IPFamily;

namespace {

constexpr auto kDialLimit = std::chrono::seconds(10);
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr std::string_view kRelayPath = "/relay/";
constexpr std::string_view kRelaySubprotocol = "qs-stream-v1";

const base::Error ErrLookup = base::Error::Fixed("host lookup failed");

}  // namespace

std::string HostPort(std::string_view host, std::uint64_t port) {
  std::string name(host);
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return name + ":" + std::to_string(port);
}

std::string EndpointAuthority(const FixedServiceEndpoint& endpoint) {
  return HostPort(endpoint.TLS ? endpoint.TLS->ServerName : endpoint.Host, endpoint.Port);
}

IPAddress Unmap(const IPAddress& address) {
  if (!address.IsIPv4Mapped()) return address;
  IPAddress out;
  out.family = IPFamily::kIPv4;
  std::copy_n(address.bytes.begin() + 12, 4, out.bytes.begin());
  return out;
}

bool AddressLess(const IPAddress& a, const IPAddress& b) {
  auto rank = [](const IPAddress& x) { return x.family == IPFamily::kIPv4 ? 0 : 1; };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  int c = std::memcmp(a.bytes.data(), b.bytes.data(), a.size());
  if (c != 0) return c < 0;
  return a.zone < b.zone;
}

base::Result<std::vector<IPAddress>> AdmitResolved(
    const std::vector<IPAddress>& addresses, const std::function<bool(const IPAddress&)>& allows,
    const base::Error& failure) {
  if (addresses.empty() || addresses.size() > kMaxResolvedAddresses || !allows)
    return base::Fail(failure);
  std::vector<IPAddress> taken;
  for (const IPAddress& a : addresses) {
    if (a.family == IPFamily::kInvalid || a.IsIPv4Mapped() || !a.zone.empty())
      return base::Fail(failure);
    if (!allows(Unmap(a))) return base::Fail(failure);
    if (std::find(taken.begin(), taken.end(), a) != taken.end()) return base::Fail(failure);
    taken.push_back(a);
  }
  std::sort(taken.begin(), taken.end(), AddressLess);
  return taken;
}

base::Result<std::vector<IPAddress>> LookupIP(const base::Context& ctx, const std::string& host) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return base::Fail(ErrLookup);
  std::vector<IPAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IPAddress a;
    if (ai->ai_family == AF_INET) {
      a.family = IPFamily::kIPv4;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      a.family = IPFamily::kIPv6;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      if (sin6->sin6_scope_id != 0) a.zone = std::to_string(sin6->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (out.empty()) return base::Fail(ErrLookup);
  return out;
}

base::Result<std::unique_ptr<Conn>> DialEndpoint(const base::Context& ctx,
                                                 const WallClockFunc& clock,
                                                 const FixedServiceEndpoint& endpoint) {
  auto unavailable = [] { return base::Fail(ErrTransportUnavailable); };
  if (!clock || clock().IsZero()) return unavailable();
  if (endpoint.Carrier != cspconnectioninfo::kCarrierWSS ||
      endpoint.validate("test", cspconnectioninfo::kServiceRelay))
    return unavailable();

  auto [dctx, cancel] = base::WithTimeout(ctx, kDialLimit, base::SystemContinuousClock());
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } release{cancel};

  std::vector<IPAddress> resolved;
  if (endpoint.HostKind == cspconnectioninfo::kHostIP) {
    auto literal = cspconnectioninfo::ParseIPAddress(endpoint.Host);
    if (!literal) return unavailable();
    resolved.push_back(*literal);
  } else {
    auto found = LookupIP(dctx, endpoint.Host);
    if (!found) return unavailable();
    resolved = std::move(*found);
  }
  auto admitted = AdmitResolved(
      resolved, [&](const IPAddress& a) { return endpoint.allowsResolvedAddress(a); },
      ErrTransportUnavailable);
  if (!admitted) return unavailable();

  NetAddress target{admitted->front(), std::uint16_t(endpoint.Port)};
  auto tcp = DialTCP(dctx, target, TCPDialOptions{kKeepAlive});
  if (!tcp) return unavailable();
  NetAddress remote = (*tcp)->RemoteAddr();
  if (!remote.ip.zone.empty() || remote.port != endpoint.Port || !(Unmap(remote.ip) == target.ip)) {
    (*tcp)->Close();
    return unavailable();
  }
  // Each step below closes the connection when dctx ends and on its own
  // failure.
  auto tls = SecureEndpoint(dctx, std::move(*tcp), clock, endpoint);
  if (!tls) return unavailable();
  auto stream = dialWebSocket(dctx, std::move(*tls), EndpointAuthority(endpoint), kRelayPath,
                              kRelaySubprotocol);
  if (!stream) return unavailable();
  if (dctx.Done() || clock().IsZero()) {
    (*stream)->Close();
    return unavailable();
  }
  return std::move(*stream);
}

}  // namespace cspcarrier
