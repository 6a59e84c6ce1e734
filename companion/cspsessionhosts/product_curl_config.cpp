#include "companion/cspsessionhosts/product_curl_config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>

#include "companion/cspconnectioninfo/ip_address.h"

namespace cspsessionhosts {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A numeric address that a LAN client can reach: parsed exactly (no white
// space, no zone), not unspecified, loopback or multicast; an IPv4-mapped
// IPv6 address is judged as its IPv4 address.
bool routableNumericHost(std::string_view host) {
  auto address = cspconnectioninfo::ParseIPAddress(host);
  if (!address || !address->zone.empty()) return false;
  if (address->IsIPv4Mapped()) {
    cspconnectioninfo::IPAddress v4;
    v4.family = cspconnectioninfo::IPFamily::kIPv4;
    std::copy_n(address->bytes.begin() + 12, 4, v4.bytes.begin());
    address = v4;
  }
  return !(address->IsUnspecified() || address->IsLoopback() || address->IsMulticast());
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    std::string_view host = address.substr(1, close - 1);
    std::string_view port = address.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  std::string_view port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

base::Result<cspconnectioninfo::IPAddress> productCurlListenAddress(
    std::string_view lanListen, std::string_view lanPublicHost) {
  auto listen = splitHostPort(lanListen);
  if (!listen || listen->Port != "0") return base::Fail(ErrCurlLANAddress);
  if (!listen->Host.empty()) {
    auto ip = cspconnectioninfo::ParseIPAddress(listen->Host);
    if (!ip)
      return base::Fail(base::Wrap(
          ErrCurlLANAddress, "LAN listen host \"" + listen->Host + "\" is not a numeric address"));
    if (!ip->IsUnspecified()) return *ip;
  }
  auto publicHost = cspconnectioninfo::ParseIPAddress(lanPublicHost);
  cspconnectioninfo::IPAddress any;
  any.family = publicHost && publicHost->family == cspconnectioninfo::IPFamily::kIPv6 &&
                       !publicHost->IsIPv4Mapped()
                   ? cspconnectioninfo::IPFamily::kIPv6
                   : cspconnectioninfo::IPFamily::kIPv4;
  return any;
}

base::Error validateProductCurlTransport(std::string_view mode, std::string_view lanListen,
                                         std::string_view lanPublicHost,
                                         std::string_view relayAddress, std::string_view suffix) {
  if (mode != kRouteLAN && mode != kRouteRelay && mode != kRouteAuto) return ErrCurlRouteMode;
  if (mode != kRouteRelay) {
    auto listen = splitHostPort(lanListen);
    if (!routableNumericHost(lanPublicHost) || !listen || listen->Port != "0")
      return ErrCurlLANAddress;
  }
  if (mode != kRouteLAN && !splitHostPort(relayAddress)) return ErrCurlRelayAddress;
  const std::string used = lower(suffix.empty() ? kDefaultRoutingSuffix : suffix);
  if (!used.starts_with('.') || used.find_first_of(" /\\:") != std::string::npos)
    return ErrCurlRoutingSuffix;
  return base::Error();
}

base::Result<ProductCurlConfig> NewMaintenanceProductCurlConfig(
    const ProductConsentBuilders& builders, cspcurl::Instant authorizedAt, cspcurl::Instant expiry,
    ProductCurlRouteMode mode, LocalProductCurlConsent confirmConsent, std::string lanListen,
    std::string lanPublicHost, std::string relayAddress, std::string sniSuffix,
    LocalProductCurlCooperativeConsent confirmCooperative, ProductCurlCallerFactory callers) {
  auto consent = builders.NewMaintenanceProductConsent(authorizedAt, expiry);
  if (!consent || !confirmConsent || !callers) return base::Fail(ErrMaintenanceCurlPolicy);
  if (auto err =
          validateProductCurlTransport(mode, lanListen, lanPublicHost, relayAddress, sniSuffix))
    return base::Fail(err);
  auto span = consent->AuthorizationExpiry.Since(consent->AuthorizedAt);
  if (!span) return base::Fail(ErrCurlLifetime);
  auto lifetime = cspcontinuous::NewLimit(*span);
  if (!lifetime) return base::Fail(ErrCurlLifetime);

  ProductCurlConfig c;
  c.mode_ = std::move(mode);
  c.lanListen_ = std::move(lanListen);
  c.lanPublicHost_ = std::move(lanPublicHost);
  c.relayAddress_ = std::move(relayAddress);
  c.sniSuffix_ = sniSuffix.empty() ? std::string(kDefaultRoutingSuffix) : lower(sniSuffix);
  c.expiresAt_ = base::WallTime::FromUnixNanosFloor(
      std::chrono::floor<std::chrono::nanoseconds>(expiry).time_since_epoch().count());
  c.consent_ = std::move(*consent);
  c.confirmConsent_ = std::move(confirmConsent);
  c.confirmCooperative_ = std::move(confirmCooperative);
  c.callers_ = std::move(callers);
  c.now_ = [] { return base::SystemWallClock().Now(); };
  c.lifetime_ = std::move(*lifetime);
  return c;
}

}  // namespace cspsessionhosts
