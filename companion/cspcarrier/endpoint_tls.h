// The pinned TLS client of a fixed service endpoint.
//
// An endpoint's TLS profile names the server name it must present, the roots
// it is checked against ("system", or only the profile's private CAs) and an
// optional SHA-256 pin of the leaf's SubjectPublicKeyInfo. The settings are:
// TLS 1.2 or later, ALPN "http/1.1" only, SNI only for DNS names (an IP
// literal is matched against the certificate's IP addresses), certificate
// validity judged at the caller's clock, no session cache or resumption, and
// the pin checked both in the chain verification and on the peer certificate
// after the handshake.
//
// Every failure is ErrTransportUnavailable; the connection given is closed.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspconnectioninfo/endpoint.h"

namespace cspcarrier {

// The client settings for `endpoint`: its carrier is "https" or "wss", the
// clock is present and reads a non-zero time now, and a TLS profile passes
// the profile rules with every private CA parsing. The server name is the
// profile's, else the endpoint's host. Errors: ErrTransportUnavailable.
base::Result<TLSClientConfig> endpointTLSConfig(
    const WallClockFunc& clock, const cspconnectioninfo::FixedServiceEndpoint& endpoint);

// The client handshake over `conn` with `config`, bounded by ctx (its end
// closes `conn`). On failure `conn` is closed. Errors: ErrTransportUnavailable.
base::Result<std::unique_ptr<TLSConn>> secureWithConfig(const base::Context& ctx,
                                                        std::unique_ptr<Conn> conn,
                                                        const TLSClientConfig& config);

// endpointTLSConfig, then secureWithConfig. On failure `conn` is closed.
base::Result<std::unique_ptr<TLSConn>> SecureEndpoint(
    const base::Context& ctx, std::unique_ptr<Conn> conn, const WallClockFunc& clock,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint);

}  // namespace cspcarrier
