#include "companion/csprelay/dial.h"

#include <charconv>

#include "companion/cspcarrier/endpoint.h"
#include "companion/cspcarrier/endpoint_tls.h"
#include "companion/cspcarrier/shared_conn.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/websocket.h"
#include "companion/csprelay/errors.h"

namespace csprelay {
namespace {

using cspconnectioninfo::IPAddress;
using cspconnectioninfo::IPFamily;

class SystemLookup final : public Resolver {
 public:
  base::Result<std::vector<IPAddress>> LookupNetIP(const base::Context& ctx, std::string_view,
                                                   std::string_view host) override {
    return cspcarrier::LookupIP(ctx, std::string(host));
  }
};

// The TLS and WebSocket carriers of cspcarrier.
class CarrierSecure final : public SecureCarrier {
 public:
  base::Result<std::unique_ptr<cspcarrier::Conn>> SecureEndpoint(
      const base::Context& ctx, std::unique_ptr<cspcarrier::Conn> tcp, const WallNow& wallNow,
      const cspconnectioninfo::FixedServiceEndpoint& endpoint) override {
    auto tls = cspcarrier::SecureEndpoint(ctx, std::move(tcp), wallNow, endpoint);
    if (!tls) return base::Fail(tls.error());
    return std::unique_ptr<cspcarrier::Conn>(std::move(*tls));
  }
  base::Result<std::string> EndpointAuthority(
      const cspconnectioninfo::FixedServiceEndpoint& endpoint) override {
    return cspcarrier::EndpointAuthority(endpoint);
  }
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialWebSocket(
      const base::Context& ctx, std::unique_ptr<cspcarrier::Conn> tls, std::string_view authority,
      std::string_view path, std::string_view subprotocol) override {
    return cspcarrier::dialWebSocket(ctx, std::move(tls), authority, path, subprotocol);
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
  static SystemLookup resolver;
  return resolver;
}

SecureCarrier& SystemSecureCarrier() {
  static CarrierSecure secure;
  return secure;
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
  auto allows = [&endpoint](const IPAddress& a) { return endpoint.allowsResolvedAddress(a); };
  if (endpoint.HostKind == cspconnectioninfo::kHostIP) {
    auto ip = cspconnectioninfo::ParseIPAddress(endpoint.Host);
    if (!ip) return base::Fail(ErrChannelUnavailable);
    return cspcarrier::AdmitResolved({*ip}, allows, ErrChannelUnavailable);
  }
  if (endpoint.HostKind != cspconnectioninfo::kHostDNS) return base::Fail(ErrChannelUnavailable);
  auto found = resolver->LookupNetIP(ctx, "ip", endpoint.Host);
  if (!found) return base::Fail(ErrChannelUnavailable);
  return cspcarrier::AdmitResolved(*found, allows, ErrChannelUnavailable);
}

base::Result<cspcarrier::NetAddress> remoteIP(const cspcarrier::NetAddress& address) {
  const IPAddress& ip = address.ip;
  if (address.port == 0 || !ip.zone.empty() || ip.family == IPFamily::kInvalid || ip.IsIPv4Mapped())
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
  auto dialled = dialer->DialContext(
      ctx, "tcp", cspcarrier::HostPort(cspconnectioninfo::FormatIPAddress(first), endpoint.Port));
  if (!dialled) return base::Fail(ErrChannelUnavailable);
  std::unique_ptr<cspcarrier::Conn> tcp = std::move(*dialled);
  if (!tcp) return base::Fail(ErrChannelUnavailable);
  auto peer = remoteIP(tcp->RemoteAddr());
  if (!peer || peer->ip != first || peer->port != endpoint.Port || valid()) {
    tcp->Close();
    return base::Fail(ErrChannelUnavailable);
  }
  if (!wss) return tcp;

  if (!secure) secure = &SystemSecureCarrier();
  if (wallNows.size() != 1 || !wallNows[0]) {
    tcp->Close();
    return base::Fail(ErrChannelUnavailable);
  }
  // TLS and WebSocket set-up read and write without a deadline of their own:
  // the context's end closes the TCP connection under them (on a worker, as
  // closing a connection may wait).
  std::shared_ptr<cspcarrier::Conn> shared(std::move(tcp));
  base::ContextCallback hook = ctx.OnEndOnWorkers([shared] { shared->Close(); });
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
  // A context that cannot end registers no hook, which therefore never ran.
  bool hookRan = ctx.CanEnd() && !hook.Detach();
  if (hookRan || valid()) {
    (*ws)->Close();
    shared->Close();
    return base::Fail(ErrChannelUnavailable);
  }
  return std::move(*ws);
}

}  // namespace csprelay
