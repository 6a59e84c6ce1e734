// The small request payloads whose only check is their own shape: the
// "media_transport" request, the "relay_recommendation" request and the
// "security_node_trust" request. Their operations live elsewhere; the
// registry wire checks these payloads before a request is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kMediaTransportRequestDomain =
    "QS Registry Media transport request v1";
inline constexpr std::string_view kRelayRecommendationRequestDomain =
    "QS Relay recommendation request v1";
inline constexpr std::string_view kSecurityNodeTrustRequestDomain =
    "QS Security node trust request v1";
inline constexpr std::string_view kChannelProduction = "production";
inline constexpr std::string_view kChannelTest = "test";

inline const base::FixedError ErrRelayRecommendationRequest{
    "Registry Relay recommendation request rejected"};
inline const base::FixedError ErrSecurityNodeTrustRequest{
    "Registry Security node trust request rejected"};
inline const base::FixedError ErrSecurityNodeTrustSelector{
    "Registry Security node trust selector rejected"};
inline const base::FixedError ErrSecurityNodeTrustAddress{
    "Registry Security node trust address rejected"};

// "production" or "test".
bool validChannel(std::string_view channel);

// The "media_transport" payload; always the one-entry map {1 Domain}.
struct mediaTransportRequest {
  std::string Domain;          // kMediaTransportRequestDomain
  bool RecommendNode = false;  // omitted when false

  static constexpr auto CborFields() {
    using cspwire::Field;
    using M = mediaTransportRequest;
    return cspwire::CborRecord(Field<&M::Domain>(1),
                               Field<&M::RecommendNode>(2, cspwire::kOmitEmpty));
  }
  friend bool operator==(const mediaTransportRequest&, const mediaTransportRequest&) = default;
};

struct RelayRecommendationRequest {
  std::string Domain;   // kRelayRecommendationRequestDomain
  std::string Channel;  // "production" or "test"

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = RelayRecommendationRequest;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Channel>(2));
  }
  friend bool operator==(const RelayRecommendationRequest&,
                         const RelayRecommendationRequest&) = default;

  // The label and a known channel; else ErrRelayRecommendationRequest.
  base::Error Validate() const;
};

// The host and port rule of a fixed service address (a DNS host name or an IP
// literal, port 1 to 65535); supplied by the connection information package.
using FixedServiceAddressCheck =
    std::function<base::Error(std::string_view host, std::uint64_t port)>;

struct SecurityNodeTrustRequest {
  std::string Domain;              // kSecurityNodeTrustRequestDomain
  std::string Channel;             // "production" or "test"
  base::NullableBytes EndpointID;  // selector by id: 32 bytes, not all zero
  std::string Host;                // selector by address
  std::uint64_t Port = 0;          // selector by address: 1 to 65535

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using S = SecurityNodeTrustRequest;
    return cspwire::CborRecord(Field<&S::Domain>(1), Field<&S::Channel>(2),
                               Field<&S::EndpointID>(3, kOmitEmpty), Field<&S::Host>(4, kOmitEmpty),
                               Field<&S::Port>(5, kOmitEmpty));
  }
  friend bool operator==(const SecurityNodeTrustRequest&,
                         const SecurityNodeTrustRequest&) = default;

  // In order: ErrSecurityNodeTrustRequest (label, channel);
  // ErrSecurityNodeTrustSelector (an EndpointID that is not 32 non-zero bytes
  // or comes with a host or port); ErrSecurityNodeTrustAddress (no
  // EndpointID, and `addressCheck` absent or refusing Host and Port).
  base::Error Validate(const FixedServiceAddressCheck& addressCheck) const;
};

}  // namespace cspregistryv2
