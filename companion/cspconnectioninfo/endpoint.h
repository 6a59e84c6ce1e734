// Fixed service endpoints: the signed description of one registry or security
// relay endpoint (service, host and port, the addresses the host may resolve
// to, carrier and TLS profile), its 32-byte identifier and the address policy
// every dialler applies to each resolved address before contacting it.
//
// Endpoints are plain values; validation never changes them, and every
// operation here is a pure function that may run on any thread.
//
//   if (base::Error err = endpoint.validate("production", kServiceRegistry)) return err;
//   for (const IPAddress& a : resolved)
//     if (endpoint.allowsResolvedAddress(a)) Dial(a, endpoint.Port);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspconnectioninfo/tls_profile.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kEndpointDomain = "QS fixed service endpoint v1";
// Both end with one zero byte, which belongs to the label.
inline constexpr std::string_view kEndpointIDLabel{"QS fixed service endpoint id v1\0", 32};
inline constexpr std::string_view kNodeEndpointIDLabel{"QS Security node endpoint id v1\0", 32};
inline constexpr std::string_view kCarrierMarker = "QS carrier v1";

inline constexpr std::string_view kServiceRegistry = "public_identity_service_v2";
inline constexpr std::string_view kServiceRelay = "relay_frame_service_v2";
inline constexpr std::string_view kHostDNS = "dns_a_label";
inline constexpr std::string_view kHostIP = "ip_literal";
inline constexpr std::string_view kPolicyPublic = "public_global";
inline constexpr std::string_view kPolicyLoopback = "test_loopback";
inline constexpr std::string_view kPolicyCompany = "company_lan";
inline constexpr std::string_view kCarrierHTTPS = "https";
inline constexpr std::string_view kCarrierWSS = "wss";
inline constexpr std::size_t kMaxEndpointTargets = 8;

inline const base::FixedError ErrEndpoint{"fixed service endpoint rejected"};
inline const base::FixedError ErrTestEndpoint{"test endpoint in non-test artifact rejected"};
inline const base::FixedError ErrCompanyCarrier{"company endpoint requires signed TLS carrier"};
inline const base::FixedError ErrEndpointDNSHost{"endpoint DNS host rejected"};
inline const base::FixedError ErrEndpointIPLiteral{"endpoint IP literal rejected"};
inline const base::FixedError ErrNonPublicIPLiteral{"non-public endpoint IP literal rejected"};
inline const base::FixedError ErrCompanyIPOutside{"company endpoint IP outside signed prefixes"};
inline const base::FixedError ErrEndpointHostKind{"endpoint host kind rejected"};
inline const base::FixedError ErrCompanyTargets{
    "company endpoint requires concrete target prefixes"};
inline const base::FixedError ErrEndpointTargets{"endpoint target prefixes rejected"};
inline const base::FixedError ErrEndpointID{"endpoint id rejected"};
inline const base::FixedError ErrNodeEndpointKey{"Security node endpoint key rejected"};
inline const base::FixedError ErrCarrier{"fixed service carrier rejected"};
inline const base::FixedError ErrTLSCarrier{"endpoint TLS carrier rejected"};
inline const base::FixedError ErrIPv4Prefix{"IPv4 prefix rejected"};
inline const base::FixedError ErrIPv6Prefix{"IPv6 prefix rejected"};
inline const base::FixedError ErrMappedPrefix{"mapped IPv6 prefix rejected"};
inline const base::FixedError ErrPrefixFamily{"IP prefix family rejected"};
inline const base::FixedError ErrNoncanonicalPrefix{"noncanonical IP prefix rejected"};
inline const base::FixedError ErrFixedServiceAddress{"fixed service address rejected"};

struct IPPrefix {
  std::string Family;                // "ipv4" or "ipv6"
  base::NullableBytes NetworkBytes;  // 4 or 16 bytes, network order
  std::uint64_t PrefixBits = 0;      // 0 to 32 or 0 to 128

  // The prefix value. Errors: ErrIPv4Prefix, ErrIPv6Prefix, ErrMappedPrefix,
  // ErrPrefixFamily, ErrNoncanonicalPrefix (host bits set).
  base::Result<IPPrefixValue> parsed() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&IPPrefix::Family>(1), Field<&IPPrefix::NetworkBytes>(2),
                               Field<&IPPrefix::PrefixBits>(3));
  }
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// -1, 0 or 1: IPv4 before IPv6; within a family the network bytes as unsigned
// bytes, then the shorter prefix first.
int comparePrefix(const IPPrefix& a, const IPPrefix& b);

struct FixedServiceEndpoint {
  std::string Domain;              // kEndpointDomain
  base::NullableBytes EndpointID;  // 32 bytes, EndpointID() of this endpoint
  std::string Service;             // kServiceRegistry or kServiceRelay
  std::string HostKind;            // kHostDNS or kHostIP
  std::string Host;
  std::uint64_t Port = 0;                // 1 to 65535
  std::string NetworkPolicy;             // kPolicyPublic, kPolicyLoopback or kPolicyCompany
  std::vector<IPPrefix> AllowedTargets;  // 1 to 8, strictly ascending
  base::NullableBytes NodeKeySHA256;     // absent, or 32 bytes for a relay endpoint
  std::string Carrier;                   // "", "https" (registry) or "wss" (relay)
  std::optional<EndpointTLSProfile> TLS;

  // The endpoint's rules for channel ("production" or "test") and the service
  // the caller wants, in order; the first failure is returned (ErrEndpoint,
  // ErrTestEndpoint, ErrCompanyCarrier, the host errors, ErrCompanyTargets,
  // ErrEndpointTargets, ErrEndpointID).
  base::Error validate(std::string_view channel, std::string_view service) const;

  // Whether a resolved address may be dialled: never an IPv4-mapped, zoned,
  // invalid, unspecified or multicast address; then the policy's address class;
  // then inside one of the targets that parse.
  bool allowsResolvedAddress(const IPAddress& address) const;

  // A deep copy; absent and present-empty values stay so.
  FixedServiceEndpoint Clone() const { return *this; }

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using E = FixedServiceEndpoint;
    return cspwire::CborRecord(
        Field<&E::Domain>(1), Field<&E::EndpointID>(2), Field<&E::Service>(3),
        Field<&E::HostKind>(4), Field<&E::Host>(5), Field<&E::Port>(6), Field<&E::NetworkPolicy>(7),
        Field<&E::AllowedTargets>(8), Field<&E::NodeKeySHA256>(9, kOmitEmpty),
        Field<&E::Carrier>(10, kOmitEmpty), Field<&E::TLS>(11, kOmitEmpty));
  }
  friend bool operator==(const FixedServiceEndpoint&, const FixedServiceEndpoint&) = default;
};

FixedServiceEndpoint cloneEndpoint(const FixedServiceEndpoint& endpoint);

// SHA-256 over the label (kNodeEndpointIDLabel when NodeKeySHA256 is present,
// else kEndpointIDLabel) and the deterministic CBOR array [Service, HostKind,
// Host, Port, NetworkPolicy, AllowedTargets, NodeKeySHA256?, ("QS carrier v1",
// Carrier)?, (kTLSProfileDomain, TLS)?]. Domain and EndpointID take no part.
// Errors: ErrNodeEndpointKey, ErrCarrier, ErrTLSCarrier (also for a profile
// that fails ValidateEndpointTLSProfile), an encoder error.
base::Result<std::array<std::uint8_t, 32>> EndpointID(const FixedServiceEndpoint& endpoint);

// A DNS name in lower-case A-label form: 1 to 253 ASCII characters without a
// final dot, unchanged by UTS #46 (non-transitional, STD3 rules, Bidi and
// ContextJ rules, DNS lengths) to Unicode and back, every label 1 to 63 of
// a-z, 0-9 and '-' neither beginning nor ending with '-'. Hyphens in the third
// and fourth place are allowed (so "ab--c" passes; a broken "xn--" label does
// not).
bool validDNSALabel(std::string_view name);

// A host that passes validDNSALabel or validIPLiteral with a port of 1 to
// 65535. Errors: ErrFixedServiceAddress.
base::Error ValidateFixedServiceAddress(std::string_view host, std::uint64_t port);

}  // namespace cspconnectioninfo
