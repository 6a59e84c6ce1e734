// The only way a registry client reaches the registry: a dialer bound at
// construction to one packaged, signed registry endpoint and to its address
// admission rule.
//
// Each dial resolves the endpoint's host (a literal is used as it is), takes
// the resolved addresses only if every one of them is admitted and none
// repeats, dials the lowest (IPv4 before IPv6) and nothing else, and checks
// that the connection's peer is exactly that address and port. For an
// endpoint with the "https" carrier it then secures the connection with the
// endpoint's pinned TLS profile and wraps it as the HTTPS registry exchange
// (DialContext) or opens the media credential WebSocket at "/media/"
// (DialMediaContext). A name service can thus never lead a dial elsewhere.
//
// The caller's check (the exchange's attempt window) is called at fixed
// points; a dial gives up as soon as it fails. Every dial makes one new
// connection and hands it over; the dialer closes connections only on its
// own failure paths. A dialer is immutable once its TLS clock is set and may
// serve dials from many threads; its resolver, TCP dialer and the checks
// must allow that too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/ip_address.h"

namespace cspregistryv2 {

inline const base::FixedError ErrRegistryEndpointRejected{
    "authenticated Registry endpoint rejected"};
inline const base::FixedError ErrRegistryTargetRejected{"authenticated Registry target rejected"};
inline const base::FixedError ErrRegistryResolutionRejected{
    "authenticated Registry resolution rejected"};
inline const base::FixedError ErrRegistryEndpointUnavailable{
    "authenticated Registry endpoint unavailable"};
inline const base::FixedError ErrRegistryRemoteAddressUnavailable{
    "Registry remote address unavailable"};
inline const base::FixedError ErrRegistryRemoteAddressRejected{"Registry remote address rejected"};
inline const base::FixedError ErrRegistryHTTPSUnavailable{
    "authenticated Registry HTTPS unavailable"};
inline const base::FixedError ErrRegistryMediaHTTPSUnavailable{
    "authenticated Registry Media HTTPS unavailable"};
inline const base::FixedError ErrRegistryMediaWSSUnavailable{
    "authenticated Registry Media WSS unavailable"};

inline constexpr std::string_view kMediaPath = "/media/";
inline constexpr std::string_view kMediaSubprotocol = "qs-media-access-v1";

// Host name resolution: the addresses of `host` for `network` ("ip": both
// families), in the resolver's order.
class registryResolver {
 public:
  virtual ~registryResolver() = default;
  virtual base::Result<std::vector<cspconnectioninfo::IPAddress>> LookupNetIP(
      const base::Context& ctx, std::string_view network, const std::string& host) const = 0;
};

// Connection making: `address` is "ip:port", an IPv6 address in brackets.
class registryNetworkDialer {
 public:
  virtual ~registryNetworkDialer() = default;
  virtual base::Result<std::unique_ptr<cspcarrier::Conn>> DialContext(
      const base::Context& ctx, std::string_view network, const std::string& address) const = 0;
};

// The system's resolver (getaddrinfo) and a TCP dialer with a 30 s
// keep-alive period.
std::shared_ptr<const registryResolver> SystemRegistryResolver();
std::shared_ptr<const registryNetworkDialer> SystemRegistryDialer();

using AddressAdmission = std::function<bool(const cspconnectioninfo::IPAddress&)>;
using DialCheck = std::function<base::Error()>;

class fixedRegistryEndpointDialer {
 public:
  // Checks the endpoint (registry service, id equal to the computed one,
  // port, host kind and host, 1 to 8 target prefixes, a literal host that is
  // not IPv4-mapped, has no zone and is admitted) and keeps a copy. Errors:
  // ErrRegistryEndpointRejected.
  static base::Result<std::shared_ptr<fixedRegistryEndpointDialer>> New(
      AddressAdmission allows, std::shared_ptr<const registryResolver> resolver,
      std::shared_ptr<const registryNetworkDialer> dialer,
      const cspconnectioninfo::FixedServiceEndpoint& endpoint);

  // The wall clock for certificate validity; set once, before the first dial.
  void SetTLSNow(cspcarrier::WallClockFunc now) { tlsNow_ = std::move(now); }

  // A connection for one registry exchange: the TCP connection, or for
  // "https" the HTTPS registry exchange over pinned TLS. Errors: those of
  // DialTCPContext unchanged; ErrRegistryHTTPSUnavailable.
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialContext(const base::Context& ctx,
                                                              const DialCheck& check) const;
  // A connection for one media credential exchange: the TCP connection, or
  // for "https" the WebSocket at "/media/" with "qs-media-access-v1".
  // Errors: those of DialTCPContext unchanged; ErrRegistryMediaHTTPSUnavailable
  // (TLS), ErrRegistryMediaWSSUnavailable (WebSocket, context or check).
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialMediaContext(const base::Context& ctx,
                                                                   const DialCheck& check) const;
  // The checked TCP connection to the lowest admitted address. Errors:
  // ErrRegistryEndpointUnavailable, whatever failed.
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialTCPContext(const base::Context& ctx,
                                                                 const DialCheck& check) const;

  // The admitted addresses in dialling order. Errors: ErrRegistryTargetRejected
  // (a literal host not admitted), ErrRegistryResolutionRejected.
  base::Result<std::vector<cspconnectioninfo::IPAddress>> resolve(const base::Context& ctx) const;

  const cspconnectioninfo::FixedServiceEndpoint& endpoint() const { return endpoint_; }

 private:
  fixedRegistryEndpointDialer() = default;

  cspconnectioninfo::FixedServiceEndpoint endpoint_;
  AddressAdmission allows_;
  std::shared_ptr<const registryResolver> resolver_;
  std::shared_ptr<const registryNetworkDialer> dialer_;
  cspcarrier::WallClockFunc tlsNow_;
};

// The dialer of a bootstrap trust's registry endpoint: a copy of the
// endpoint, its own address check, the system resolver and the TCP dialer
// with a 30 s keep-alive. New's errors unchanged.
base::Result<std::shared_ptr<fixedRegistryEndpointDialer>> newBootstrapEndpointDialer(
    const cspconnectioninfo::FixedServiceEndpoint& endpoint);

// The peer address of a connection as an IP address (IPv4-mapped taken as
// IPv4) and port. Errors: ErrRegistryRemoteAddressUnavailable (no address),
// ErrRegistryRemoteAddressRejected (a zone, port 0).
base::Result<std::pair<cspconnectioninfo::IPAddress, std::uint16_t>> remoteIP(
    const cspcarrier::NetAddress& remote);

}  // namespace cspregistryv2
