#include "companion/csprelay/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "companion/cspcarrier/shared_conn.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/errors.h"

namespace csprelay {
namespace {

using cspconnectioninfo::IPAddress;
using cspconnectioninfo::IPFamily;

bool addressAllowed(const cspconnectioninfo::FixedServiceEndpoint& endpoint, const IPAddress& a) {
  return a.family != IPFamily::kInvalid && !a.IsIPv4Mapped() && a.zone.empty() &&
         endpoint.allowsResolvedAddress(a);
}

bool lessAddress(const IPAddress& a, const IPAddress& b) {
  if (a.family != b.family) return a.family == IPFamily::kIPv4;
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + a.size(), b.bytes.begin(),
                                      b.bytes.begin() + b.size());
}

std::string dialAddress(const IPAddress& a, std::uint64_t port) {
  std::string host = cspconnectioninfo::FormatIPAddress(a);
  if (a.family == IPFamily::kIPv6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

class GetAddrInfoResolver final : public Resolver {
 public:
  base::Result<std::vector<IPAddress>> LookupNetIP(const base::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view host) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    addrinfo hints{};
    hints.ai_family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string name(host);
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) return base::Fail(base::Error::New(std::string("lookup ") + name + ": " +
                                                    ::gai_strerror(rc)));
    std::vector<IPAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      IPAddress a;
      if (ai->ai_family == AF_INET) {
        a.family = IPFamily::kIPv4;
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        a.family = IPFamily::kIPv6;
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(a);
    }
    ::freeaddrinfo(list);
    if (ctx.Done()) return base::Fail(ctx.Err());
    return out;
  }
};

class TCPDialer final : public NetworkDialer {
 public:
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialContext(const base::Context& ctx,
                                                              std::string_view network,
                                                              std::string_view address) override {
    if (network != "tcp") return base::Fail("dial: unknown network");
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("dial: missing port");
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    std::string_view portText = address.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    auto ip = cspconnectioninfo::ParseIPAddress(host);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535 || !ip)
      return base::Fail("dial: address rejected");
    return cspcarrier::DialTCP(ctx, {*ip, static_cast<std::uint16_t>(port)},
                               {.keepAlive = kRelayKeepAlive});
  }
};

}  // namespace

Resolver& SystemResolver() {
  static GetAddrInfoResolver resolver;
  return resolver;
}

NetworkDialer& SystemDialer() {
  static TCPDialer dialer;
  return dialer;
}

base::Result<std::vector<IPAddress>> resolveOnce(
    const base::Context& ctx, Resolver* resolver,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  if (!resolver || ctx.Done() || endpoint.Port < 1 || endpoint.Port > 65535)
    return base::Fail(ErrChannelUnavailable);
  std::vector<IPAddress> out;
  if (endpoint.HostKind == cspconnectioninfo::kHostIP) {
    auto ip = cspconnectioninfo::ParseIPAddress(endpoint.Host);
    if (!ip || !addressAllowed(endpoint, *ip)) return base::Fail(ErrChannelUnavailable);
    out.push_back(*ip);
    return out;
  }
  if (endpoint.HostKind != cspconnectioninfo::kHostDNS) return base::Fail(ErrChannelUnavailable);
  auto found = resolver->LookupNetIP(ctx, "ip", endpoint.Host);
  if (!found || found->empty() || found->size() > kMaxResolvedAddresses)
    return base::Fail(ErrChannelUnavailable);
  for (const IPAddress& a : *found) {
    if (!addressAllowed(endpoint, a) || std::find(out.begin(), out.end(), a) != out.end())
      return base::Fail(ErrChannelUnavailable);
    out.push_back(a);
  }
  std::sort(out.begin(), out.end(), lessAddress);
  return out;
}

base::Result<cspcarrier::NetAddress> remoteIP(const cspcarrier::NetAddress& address) {
  const IPAddress& ip = address.ip;
  if (address.port == 0 || !ip.zone.empty() || ip.family == IPFamily::kInvalid ||
      ip.IsIPv4Mapped())
    return base::Fail(ErrChannelUnavailable);
  return address;
}

base::Result<std::unique_ptr<cspcarrier::Conn>> dialOnce(
    const base::Context& ctx, Resolver* resolver, NetworkDialer* dialer, const ValidityCheck& valid,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint, std::span<const WallNow> wallNows,
    SecureCarrier* secure) {
  if (!resolver || !dialer || !valid || valid()) return base::Fail(ErrChannelUnavailable);
  bool wss = endpoint.Carrier == cspconnectioninfo::kCarrierWSS;
  if (!endpoint.Carrier.empty() && !wss) return base::Fail(ErrChannelUnavailable);

  auto addresses = resolveOnce(ctx, resolver, endpoint);
  if (!addresses || valid()) return base::Fail(ErrChannelUnavailable);
  const IPAddress& first = addresses->front();
  auto dialled = dialer->DialContext(ctx, "tcp", dialAddress(first, endpoint.Port));
  if (!dialled) return base::Fail(ErrChannelUnavailable);
  std::unique_ptr<cspcarrier::Conn> tcp = std::move(*dialled);
  if (!tcp) return base::Fail(ErrChannelUnavailable);
  auto peer = remoteIP(tcp->RemoteAddr());
  if (!peer || peer->ip != first || peer->port != endpoint.Port || valid()) {
    tcp->Close();
    return base::Fail(ErrChannelUnavailable);
  }
  if (!wss) return tcp;

  if (wallNows.size() != 1 || !wallNows[0] || !secure) {
    tcp->Close();
    return base::Fail(ErrChannelUnavailable);
  }
  // TLS and WebSocket set-up read and write without a deadline of their own:
  // the context's end closes the TCP connection under them.
  std::shared_ptr<cspcarrier::Conn> shared(std::move(tcp));
  base::ContextCallback hook = ctx.OnEnd([shared] { shared->Close(); });
  auto fail = [&](std::unique_ptr<cspcarrier::Conn> stream) {
    hook.Detach();
    if (stream) stream->Close();
    shared->Close();
    return base::Fail(ErrChannelUnavailable);
  };
  auto tls = secure->SecureEndpoint(ctx, std::make_unique<cspcarrier::SharedConn>(shared),
                                    wallNows[0], endpoint);
  if (!tls || !*tls || valid()) return fail(tls ? std::move(*tls) : nullptr);
  auto authority = secure->EndpointAuthority(endpoint);
  if (!authority) return fail(std::move(*tls));
  auto ws = secure->DialWebSocket(ctx, std::move(*tls), *authority, kRelayPath, kRelaySubprotocol);
  if (!ws || !*ws) return fail(nullptr);
  if (!hook.Detach() || valid()) {
    (*ws)->Close();
    shared->Close();
    return base::Fail(ErrChannelUnavailable);
  }
  return std::move(*ws);
}

}  // namespace csprelay
