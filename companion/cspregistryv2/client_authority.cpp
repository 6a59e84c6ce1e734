#include "companion/cspregistryv2/client_authority.h"

#include "base/ct.h"
#include "companion/cspcarrier/endpoint.h"
#include "companion/cspcarrier/endpoint_tls.h"
#include "companion/cspcarrier/https.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/websocket.h"

namespace cspregistryv2 {

using cspconnectioninfo::FixedServiceEndpoint;
using cspconnectioninfo::IPAddress;
using cspconnectioninfo::IPFamily;

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(30);

class systemResolver final : public registryResolver {
 public:
  base::Result<std::vector<IPAddress>> LookupNetIP(const base::Context& ctx, std::string_view,
                                                   const std::string& host) const override {
    return cspcarrier::LookupIP(ctx, host);
  }
};

class systemDialer final : public registryNetworkDialer {
 public:
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialContext(
      const base::Context& ctx, std::string_view network,
      const std::string& address) const override {
    if (network != "tcp") return base::Fail("unsupported network");
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return base::Fail("address without port");
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    auto ip = cspconnectioninfo::ParseIPAddress(host);
    unsigned long port = 0;
    try {
      port = std::stoul(address.substr(colon + 1));
    } catch (...) {
      return base::Fail("bad port");
    }
    if (!ip || port == 0 || port > 65535) return base::Fail("bad address");
    return cspcarrier::DialTCP(ctx, cspcarrier::NetAddress{*ip, std::uint16_t(port)},
                               cspcarrier::TCPDialOptions{kKeepAlive});
  }
};

bool Passes(const DialCheck& check) { return check && !check(); }

}  // namespace

std::shared_ptr<const registryResolver> SystemRegistryResolver() {
  return std::make_shared<systemResolver>();
}
std::shared_ptr<const registryNetworkDialer> SystemRegistryDialer() {
  return std::make_shared<systemDialer>();
}

base::Result<std::shared_ptr<fixedRegistryEndpointDialer>> fixedRegistryEndpointDialer::New(
    AddressAdmission allows, std::shared_ptr<const registryResolver> resolver,
    std::shared_ptr<const registryNetworkDialer> dialer, const FixedServiceEndpoint& endpoint) {
  auto rejected = [] { return base::Fail(ErrRegistryEndpointRejected); };
  auto id = cspconnectioninfo::EndpointID(endpoint);
  if (!allows || !resolver || !dialer || !id) return rejected();
  if (endpoint.Service != cspconnectioninfo::kServiceRegistry) return rejected();
  // Every byte compared, no early stop.
  if (endpoint.EndpointID.size() != 32 ||
      !base::crypto::ConstantTimeEqual(*id, endpoint.EndpointID))
    return rejected();
  if (endpoint.Port < 1 || endpoint.Port > 65535) return rejected();
  if (endpoint.HostKind != cspconnectioninfo::kHostDNS &&
      endpoint.HostKind != cspconnectioninfo::kHostIP)
    return rejected();
  if (endpoint.Host.empty()) return rejected();
  if (endpoint.AllowedTargets.empty() ||
      endpoint.AllowedTargets.size() > cspconnectioninfo::kMaxEndpointTargets)
    return rejected();
  if (endpoint.HostKind == cspconnectioninfo::kHostIP) {
    auto literal = cspconnectioninfo::ParseIPAddress(endpoint.Host);
    if (!literal || literal->IsIPv4Mapped() || !literal->zone.empty() || !allows(*literal))
      return rejected();
  }
  auto out = std::shared_ptr<fixedRegistryEndpointDialer>(new fixedRegistryEndpointDialer());
  out->endpoint_ = cspconnectioninfo::cloneEndpoint(endpoint);
  out->allows_ = std::move(allows);
  out->resolver_ = std::move(resolver);
  out->dialer_ = std::move(dialer);
  return out;
}

base::Result<std::vector<IPAddress>> fixedRegistryEndpointDialer::resolve(
    const base::Context& ctx) const {
  if (endpoint_.HostKind == cspconnectioninfo::kHostIP) {
    auto literal = cspconnectioninfo::ParseIPAddress(endpoint_.Host);
    if (!literal || !allows_(cspcarrier::Unmap(*literal)))
      return base::Fail(ErrRegistryTargetRejected);
    return std::vector<IPAddress>{cspcarrier::Unmap(*literal)};
  }
  auto found = resolver_->LookupNetIP(ctx, "ip", endpoint_.Host);
  if (!found) return base::Fail(ErrRegistryResolutionRejected);
  return cspcarrier::AdmitResolved(*found, allows_, ErrRegistryResolutionRejected);
}

base::Result<std::pair<IPAddress, std::uint16_t>> remoteIP(const cspcarrier::NetAddress& remote) {
  if (remote.ip.family == IPFamily::kInvalid)
    return base::Fail(ErrRegistryRemoteAddressUnavailable);
  if (!remote.ip.zone.empty() || remote.port == 0)
    return base::Fail(ErrRegistryRemoteAddressRejected);
  return std::pair{cspcarrier::Unmap(remote.ip), remote.port};
}

base::Result<std::unique_ptr<cspcarrier::Conn>> fixedRegistryEndpointDialer::DialTCPContext(
    const base::Context& ctx, const DialCheck& check) const {
  auto unavailable = [] { return base::Fail(ErrRegistryEndpointUnavailable); };
  if (!check || !allows_ || !resolver_ || !dialer_ || ctx.Done()) return unavailable();
  if (!Passes(check)) return unavailable();
  auto addresses = resolve(ctx);
  if (!addresses || addresses->empty()) return unavailable();
  if (!Passes(check)) return unavailable();
  // The lowest address only: no fallback to the others.
  const IPAddress target = addresses->front();
  std::string address =
      cspcarrier::HostPort(cspconnectioninfo::FormatIPAddress(target), endpoint_.Port);
  if (!Passes(check)) return unavailable();
  auto conn = dialer_->DialContext(ctx, "tcp", address);
  if (!conn) return unavailable();
  if (!*conn) return unavailable();
  auto peer = remoteIP((*conn)->RemoteAddr());
  if (!peer || !Passes(check) || !(peer->first == target) || peer->second != endpoint_.Port) {
    (*conn)->Close();
    return unavailable();
  }
  return std::move(*conn);
}

base::Result<std::unique_ptr<cspcarrier::Conn>> fixedRegistryEndpointDialer::DialContext(
    const base::Context& ctx, const DialCheck& check) const {
  auto conn = DialTCPContext(ctx, check);
  if (!conn || endpoint_.Carrier != cspconnectioninfo::kCarrierHTTPS) return conn;
  auto tls = cspcarrier::SecureEndpoint(ctx, std::move(*conn), tlsNow_, endpoint_);
  if (!tls) return base::Fail(ErrRegistryHTTPSUnavailable);  // closed by SecureEndpoint
  if (!Passes(check)) {
    (*tls)->Close();
    return base::Fail(ErrRegistryHTTPSUnavailable);
  }
  return cspcarrier::HTTPSRegistry(ctx, std::move(*tls), cspcarrier::EndpointAuthority(endpoint_));
}

base::Result<std::unique_ptr<cspcarrier::Conn>> fixedRegistryEndpointDialer::DialMediaContext(
    const base::Context& ctx, const DialCheck& check) const {
  auto conn = DialTCPContext(ctx, check);
  if (!conn || endpoint_.Carrier != cspconnectioninfo::kCarrierHTTPS) return conn;
  auto tls = cspcarrier::SecureEndpoint(ctx, std::move(*conn), tlsNow_, endpoint_);
  if (!tls) return base::Fail(ErrRegistryMediaHTTPSUnavailable);
  if (!Passes(check)) {
    (*tls)->Close();
    return base::Fail(ErrRegistryMediaHTTPSUnavailable);
  }
  auto ws =
      cspcarrier::dialWebSocket(ctx, std::move(*tls), cspcarrier::EndpointAuthority(endpoint_),
                                kMediaPath, kMediaSubprotocol);
  if (!ws) return base::Fail(ErrRegistryMediaWSSUnavailable);  // closed by dialWebSocket
  if (ctx.Done() || !Passes(check)) {
    (*ws)->Close();
    return base::Fail(ErrRegistryMediaWSSUnavailable);
  }
  return std::move(*ws);
}

base::Result<std::shared_ptr<fixedRegistryEndpointDialer>> newBootstrapEndpointDialer(
    const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  return fixedRegistryEndpointDialer::New(
      [endpoint](const cspconnectioninfo::IPAddress& a) {
        return endpoint.allowsResolvedAddress(a);
      },
      SystemRegistryResolver(), SystemRegistryDialer(), endpoint);
}

}  // namespace cspregistryv2
