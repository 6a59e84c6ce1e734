// Resolving and dialling a relay endpoint once.
//
// An opening dials exactly one carrier: the lowest address the endpoint's
// host resolves to (every IPv4 address sorts before every IPv6 address), over
// plain TCP (an endpoint without carrier) or TLS and a WebSocket at "/relay/"
// with subprotocol "qs-stream-v1" (carrier "wss"). Every resolved address must
// pass the endpoint's network policy, and the connected peer must be the
// address that was dialled. Every connection has TCP_NODELAY (cspcarrier's TCP
// connections set it).
//
// Resolver, dialer and the TLS/WebSocket steps are interfaces, so tests put
// fakes in their place. Failures carry ErrChannelUnavailable, which the
// opening reports alone.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/csprelay/attempt.h"
#include "companion/csprelay/handshake.h"

namespace csprelay {

inline constexpr std::size_t kMaxResolvedAddresses = 16;
inline constexpr std::string_view kRelayPath = "/relay/";
inline constexpr std::string_view kRelaySubprotocol = "qs-stream-v1";
inline constexpr base::Duration kRelayKeepAlive = std::chrono::seconds(30);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` for `network` ("ip": IPv4 and IPv6).
  virtual base::Result<std::vector<cspconnectioninfo::IPAddress>> LookupNetIP(
      const base::Context& ctx, std::string_view network, std::string_view host) = 0;
};

class NetworkDialer {
 public:
  virtual ~NetworkDialer() = default;
  // A connection to `address` ("192.0.2.1:443", "[2001:db8::1]:443").
  virtual base::Result<std::unique_ptr<cspcarrier::Conn>> DialContext(const base::Context& ctx,
                                                                      std::string_view network,
                                                                      std::string_view address) = 0;
};

using WallNow = std::function<base::WallTime()>;

// The TLS and WebSocket steps of a "wss" carrier. Each closes what it was
// given when it fails.
class SecureCarrier {
 public:
  virtual ~SecureCarrier() = default;
  // The TLS client handshake to the endpoint over `tcp`.
  virtual base::Result<std::unique_ptr<cspcarrier::Conn>> SecureEndpoint(
      const base::Context& ctx, std::unique_ptr<cspcarrier::Conn> tcp, const WallNow& wallNow,
      const cspconnectioninfo::FixedServiceEndpoint& endpoint) = 0;
  // "host:port" of the endpoint for the WebSocket request.
  virtual base::Result<std::string> EndpointAuthority(
      const cspconnectioninfo::FixedServiceEndpoint& endpoint) = 0;
  // The WebSocket client handshake; the result carries bytes in binary
  // messages.
  virtual base::Result<std::unique_ptr<cspcarrier::Conn>> DialWebSocket(
      const base::Context& ctx, std::unique_ptr<cspcarrier::Conn> tls, std::string_view authority,
      std::string_view path, std::string_view subprotocol) = 0;
};

// The environment of one opening.
struct ClientConfig {
  Resolver* resolver = nullptr;
  NetworkDialer* dialer = nullptr;
  ContinuousClock* continuous = nullptr;
  WallNow wallNow;
  SecureCarrier* secure = nullptr;  // for "wss"; none: SystemSecureCarrier()
  // The system clock a waiting post-join endpoint measures its route's end
  // on; none: base::SystemWallClock().
  base::WallClock* systemClock = nullptr;
};

// The system's resolver (getaddrinfo; it cannot be interrupted, so ctx is
// checked before and after), a TCP dialer with a 30 s keep-alive, and
// cspcarrier's pinned TLS and WebSocket carriers.
Resolver& SystemResolver();
NetworkDialer& SystemDialer();
SecureCarrier& SystemSecureCarrier();

// The endpoint's addresses, ascending (IPv4 first, then by value), 1 to 16:
// the Host itself for "ip_literal", else one lookup. Port 1..65535; every
// address not IPv4-mapped, without zone, allowed by the endpoint's policy
// and not repeated.
base::Result<std::vector<cspconnectioninfo::IPAddress>> resolveOnce(
    const base::Context& ctx, Resolver* resolver,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint);

// The IP and port of a connected TCP peer: port 1..65535, no zone, IPv4 or
// IPv6 and not IPv4-mapped.
base::Result<cspcarrier::NetAddress> remoteIP(const cspcarrier::NetAddress& address);

// One carrier to the endpoint's first address; see the header comment.
// `valid` is checked before and after each step; "wss" needs exactly one
// wall-time function (`secure` defaults to SystemSecureCarrier()). On
// failure nothing stays open.
base::Result<std::unique_ptr<cspcarrier::Conn>> dialOnce(
    const base::Context& ctx, Resolver* resolver, NetworkDialer* dialer, const ValidityCheck& valid,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint, std::span<const WallNow> wallNows,
    SecureCarrier* secure = nullptr);

}  // namespace csprelay
