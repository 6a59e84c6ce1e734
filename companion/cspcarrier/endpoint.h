// Reaching a fixed service endpoint: its authority text for URLs, the rules
// for the addresses its host resolves to, the system resolver, and
// DialEndpoint, which opens the WebSocket byte stream to a relay frame
// service endpoint (TCP, pinned TLS, WebSocket at "/relay/").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/ip_address.h"

namespace cspcarrier {

inline constexpr std::size_t kMaxResolvedAddresses = 16;

// The TLS profile's server name when the endpoint has a profile, else its
// host; ":" and the decimal port after it. A name holding ":" (an IPv6
// literal) is put in square brackets.
std::string EndpointAuthority(const cspconnectioninfo::FixedServiceEndpoint& endpoint);

// "address:port", an IPv6 address (text holding ':') in square brackets.
std::string HostPort(std::string_view host, std::uint64_t port);

// An IPv4-mapped IPv6 address as the IPv4 address; any other unchanged.
cspconnectioninfo::IPAddress Unmap(const cspconnectioninfo::IPAddress& address);

// IPv4 before IPv6, then the address bytes, then the zone.
bool AddressLess(const cspconnectioninfo::IPAddress& a, const cspconnectioninfo::IPAddress& b);

// The resolved addresses a dial may use, sorted: 1 to 16 of them, none
// IPv4-mapped or zoned, every one admitted by `allows` and none twice. One
// address that fails fails them all (nothing is skipped). Errors: `failure`.
base::Result<std::vector<cspconnectioninfo::IPAddress>> AdmitResolved(
    const std::vector<cspconnectioninfo::IPAddress>& addresses,
    const std::function<bool(const cspconnectioninfo::IPAddress&)>& allows,
    const base::Error& failure);

// The system resolver (getaddrinfo) for IPv4 and IPv6 addresses of `host`,
// in its order. The lookup itself cannot be interrupted; ctx is checked
// before and after it. Errors: "host lookup failed", ctx's error.
base::Result<std::vector<cspconnectioninfo::IPAddress>> LookupIP(const base::Context& ctx,
                                                                 const std::string& host);

// Opens the byte stream to a relay endpoint whose carrier is "wss" and which
// passes the endpoint rules for "relay_frame_service_v2" (test channel
// admitted): the host's addresses (the literal, or 1 to 16 admitted ones from
// the resolver), TCP to the lowest with a 30 s keep-alive, the peer's
// address checked, SecureEndpoint, then the WebSocket at "/relay/" with
// subprotocol "qs-stream-v1"; all within 10 s and ctx. The clock must read a
// non-zero time at the start and at the end. Errors: ErrTransportUnavailable.
base::Result<std::unique_ptr<Conn>> DialEndpoint(
    const base::Context& ctx, const WallClockFunc& clock,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint);

}  // namespace cspcarrier
