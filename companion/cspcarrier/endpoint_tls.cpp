#include "companion/cspcarrier/endpoint_tls.h"

#include <algorithm>

#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspconnectioninfo/tls_profile.h"

namespace cspcarrier {

using cspconnectioninfo::FixedServiceEndpoint;

base::Result<TLSClientConfig> endpointTLSConfig(const WallClockFunc& clock,
                                                const FixedServiceEndpoint& endpoint) {
  if (endpoint.Carrier != cspconnectioninfo::kCarrierHTTPS &&
      endpoint.Carrier != cspconnectioninfo::kCarrierWSS)
    return base::Fail(ErrTransportUnavailable);
  if (!clock || clock().IsZero()) return base::Fail(ErrTransportUnavailable);
  TLSClientConfig config;
  config.verifyTime = clock;
  config.serverName = endpoint.Host;
  if (endpoint.TLS) {
    const cspconnectioninfo::EndpointTLSProfile& profile = *endpoint.TLS;
    if (cspconnectioninfo::ValidateEndpointTLSProfile(profile))
      return base::Fail(ErrTransportUnavailable);
    config.serverName = profile.ServerName;
    if (profile.Mode == cspconnectioninfo::kTLSModePrivateCA) {
      config.systemRoots = false;
      // The profile rules above have parsed and checked every one of them.
      for (const base::NullableBytes& der : *profile.CACertificatesDER)
        config.rootsDER.push_back(base::ToBytes(der.view()));
    }
    if (!profile.SPKISHA256.empty()) {
      if (profile.SPKISHA256.size() != 32) return base::Fail(ErrTransportUnavailable);
      std::array<std::uint8_t, 32> pin{};
      std::copy(profile.SPKISHA256.begin(), profile.SPKISHA256.end(), pin.begin());
      config.spkiPin = pin;
    }
  }
  if (config.serverName.empty()) return base::Fail(ErrTransportUnavailable);
  config.serverNameIsIP = cspconnectioninfo::ParseIPAddress(config.serverName).has_value();
  return config;
}

base::Result<std::unique_ptr<TLSConn>> secureWithConfig(const base::Context& ctx,
                                                        std::unique_ptr<Conn> conn,
                                                        const TLSClientConfig& config) {
  if (!conn) return base::Fail(ErrTransportUnavailable);
  auto tls = ClientTLS(std::move(conn), config);
  if (!tls) return base::Fail(ErrTransportUnavailable);  // the connection went with it
  if ((*tls)->Handshake(ctx)) {
    (*tls)->NetConn().Close();
    return base::Fail(ErrTransportUnavailable);
  }
  return std::move(*tls);
}

base::Result<std::unique_ptr<TLSConn>> SecureEndpoint(const base::Context& ctx,
                                                      std::unique_ptr<Conn> conn,
                                                      const WallClockFunc& clock,
                                                      const FixedServiceEndpoint& endpoint) {
  auto config = endpointTLSConfig(clock, endpoint);
  if (!config) {
    if (conn) conn->Close();
    return base::Fail(ErrTransportUnavailable);
  }
  return secureWithConfig(ctx, std::move(conn), *config);
}

}  // namespace cspcarrier
