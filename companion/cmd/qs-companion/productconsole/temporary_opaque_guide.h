// The one-session agent guide of a temporary OPAQUE session and the route
// descriptor a link client reads.
//
// The guide is plain text in line-feed-ended lines that an automated agent
// follows to reach the running companion with the command-line link tool
// `VererodEdidoZizu`: where to take the tool from, how to connect with the
// one-session password, how to discover the catalog, run a shell command and
// end the session. For the "lan" and "auto" routes it also carries the route
// descriptor (one compact JSON line) and the LAN key that authenticates it.
// The quoted lines, command forms, request documents and markers are fixed
// texts a peer's tooling matches; only the prose between them is ours.
//
// The link tool's catalog base address is a build setting
// (QS_LINK_TOOL_CATALOG_BASE); no public catalog exists for this project, so
// its default is a name under the reserved ".invalid" domain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace productconsole {

inline const base::FixedError ErrTemporaryLANRouteNotReady{"authenticated LAN route is not ready"};
inline const base::FixedError ErrTemporaryDescriptorUnavailable{
    "temporary OPAQUE descriptor unavailable"};

inline const base::FixedError ErrDescriptorMediaRelay{"media Relay is unavailable in this profile"};
inline const base::FixedError ErrDescriptorIdentity{"descriptor identity or transport rejected"};
inline const base::FixedError ErrDescriptorLocator{"descriptor public locator rejected"};
inline const base::FixedError ErrDescriptorCredentialKind{"descriptor credential kind rejected"};
inline const base::FixedError ErrDescriptorRouteMode{"descriptor route mode rejected"};
inline const base::FixedError ErrDescriptorExpired{"descriptor is expired"};
inline const base::FixedError ErrDescriptorRouteHandle{"descriptor route handle rejected"};

// The base address of the link tool's download catalog named in the guide.
std::string_view linkToolCatalogBase();

// The values of a session's material the guide is built from. `password` (48
// lower-case hex characters) and `lanAuthentication` (64) are secrets.
struct temporaryOPAQUEGuideInput {
  std::string routeMode;     // "relay", "lan" or "auto"
  std::string relayAddress;  // host:port
  std::string computerID;    // 9 digits
  std::string endpointID;
  std::string sessionID;
  std::string routeHandle;
  base::WallTime expiresAt;  // the absolute end
  base::ByteView password;
  base::ByteView lanAuthentication;
};

// The guide bytes. In "lan" and "auto" modes both LAN texts must be non-empty
// (ErrTemporaryLANRouteNotReady; the relay text is only required) and the
// descriptor must encode (ErrTemporaryDescriptorUnavailable). The result holds
// the password and the LAN key: the caller keeps it as a secret.
base::Result<base::SecretBytes> temporaryOPAQUEFreshAgentGuide(
    std::string_view lanRelay, std::string_view lanDiscovery,
    const temporaryOPAQUEGuideInput& material);

struct DescriptorMediaRelay {
  std::string Status;   // "status"
  std::string Address;  // "address", left out when empty
};

// The route descriptor; JSON members in field order, the marked ones left out
// when empty (MediaRelay when absent).
struct Descriptor {
  std::int64_t Version = 0;                        // "version"
  std::string Profile;                             // "profile"
  std::string EndpointType;                        // "endpoint_type"
  std::string EndpointID;                          // "endpoint_id"
  std::string ComputerID;                          // "computer_id", left out when empty
  std::string SessionID;                           // "session_id"
  std::string RelayAddress;                        // "relay_address"
  std::string RouteHandle;                         // "route_handle", left out when empty
  std::string RouteMode;                           // "route_mode", left out when empty
  std::string ExpiresAt;                           // "expires_at", RFC 3339
  std::int64_t GrantVersion = 0;                   // "grant_version"
  std::uint64_t PasswordGeneration = 0;            // "password_generation"
  std::string CredentialKind;                      // "credential_kind", left out when empty
  std::optional<DescriptorMediaRelay> MediaRelay;  // "media_relay", left out when absent

  // Checks, the first failure ending it: the media relay (only
  // {"status":"unavailable"} without address), identity and transport, the
  // public locator, the credential kind, the route mode, "expires_at" after
  // `now`, the route handle (24..128 of "-", "0"-"9", "a"-"z").
  base::Error Validate(base::WallTime now) const;
  std::string EffectiveRouteHandle() const { return RouteHandle; }
};

// The descriptor as one compact JSON line (no line end).
std::string encodeDescriptor(const Descriptor& d);

// RFC 3339 with fractional seconds as needed (trailing zeros dropped), UTC.
std::string rfc3339UTCFraction(base::WallTime t);
// RFC 3339, whole seconds, UTC.
std::string rfc3339UTCSeconds(base::WallTime t);
// Parses RFC 3339 (fractional seconds allowed, "Z" or a numeric offset) to
// the millisecond at or before it; nullopt when it does not parse.
std::optional<base::WallTime> parseRFC3339(std::string_view text);

}  // namespace productconsole
