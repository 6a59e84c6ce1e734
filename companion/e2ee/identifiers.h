// The normalised identifiers of a bootstrap session and the digests that tie
// an offer to an endpoint and a relay route.
//
// Digests are SHA-256 (HMAC-SHA256 for the temporary route) written as 64
// lower-case hexadecimal characters, over a label, a zero byte and the
// normalised inputs separated by zero bytes. Every operation here is pure and
// thread-safe; each refuses with one fixed error.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace e2ee {

inline const base::FixedError ErrRelayRealm{"relay realm rejected"};
inline const base::FixedError ErrComputerID{"computer ID rejected"};
inline const base::FixedError ErrEndpointType{"endpoint type rejected"};
inline const base::FixedError ErrRouteHandle{"route handle rejected"};
inline const base::FixedError ErrEndpointIdentity{"endpoint identity rejected"};
inline const base::FixedError ErrGeneratedPassword{
    "generated temporary bootstrap password required"};

inline constexpr std::string_view kEndpointCompanion = "companion";
inline constexpr std::string_view kEndpointMobile = "mobile";

// "host:port" of a relay service in its one normalised form: no surrounding
// white space, no "://", only printable ASCII; a port of 1..65535 written in
// plain decimal (an optional sign is read); an IP literal host in its
// canonical text (dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952 for
// other IPv6, in brackets); a DNS name without one trailing dot, lower-cased,
// of 1..253 characters in labels of 1..63 a-z, 0-9 and hyphen without edge
// hyphens. Error: ErrRelayRealm.
base::Result<std::string> NormalizeRelayRealm(std::string_view realm);

// 1..64 bytes without surrounding white space, lower-cased, only a-z, 0-9 and
// hyphen, not beginning or ending with a hyphen. Error: ErrComputerID.
base::Result<std::string> NormalizeComputerID(std::string_view computerID);

bool validEndpointType(std::string_view type);   // "companion" or "mobile"
bool validEndpointID(std::string_view id);       // 1..128 of 0x21..0x7E
bool validRouteHandle(std::string_view handle);  // 24..128 of a-z, 0-9, hyphen
bool validDigest(std::string_view digest);       // 64 lower-case hex

// SHA-256 of "QS public locator v1", realm, type and computer ID. Errors: the
// realm's, then ErrEndpointType, then the computer ID's.
base::Result<std::string> PublicLocator(std::string_view realm, std::string_view endpointType,
                                        std::string_view computerID);

// SHA-256 of "QS relay realm v1" and the realm. Error: the realm's.
base::Result<std::string> RelayRealmDigest(std::string_view realm);

// SHA-256 of "QS route binding v1" and the handle. Error: ErrRouteHandle.
base::Result<std::string> RouteBinding(std::string_view routeHandle);

// HMAC-SHA256 keyed with the 24 bytes the generated password's 48 lower-case
// hexadecimal characters encode, over "QS temporary Companion bootstrap route
// v1", the realm and the computer ID. The key bytes are wiped on return.
// Errors: the normalisations', then ErrGeneratedPassword.
base::Result<std::string> TemporaryBootstrapRoute(std::string_view realm,
                                                  std::string_view computerID,
                                                  base::ByteView password);

// The endpoint binding an offer carries (JSON members in this order).
struct OfferBinding {
  std::string EndpointType;      // "endpoint_type"
  std::string EndpointID;        // "endpoint_id"
  std::string Locator;           // "locator"
  std::string RelayRealmDigest;  // "relay_realm_digest"
  std::string RouteBinding;      // "route_binding"
  friend bool operator==(const OfferBinding&, const OfferBinding&) = default;
};

// Errors: ErrEndpointIdentity for an invalid type or endpoint ID, then the
// three digests' errors.
base::Result<OfferBinding> NewOfferBinding(std::string_view realm, std::string_view endpointType,
                                           std::string_view endpointID, std::string_view computerID,
                                           std::string_view routeHandle);

// A valid type and endpoint ID and three valid digests.
bool validOfferBinding(const OfferBinding& binding);

}  // namespace e2ee
