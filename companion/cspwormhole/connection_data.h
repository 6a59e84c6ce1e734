// The invitation payload a phone receives over Magic Wormhole.
//
// ConnectionData tells a phone how to reach this computer before any
// connection information exists: the companion's number, the address to
// connect to, the temporary password and how to use it ("search"), and an
// expiry at most 15 minutes ahead. Its JSON form, at most 2048 bytes, has the
// members in the order of the fields below, written compactly by the shared
// JSON writer:
//   {"format":"qs-companion-wormhole-v2","companion_id":"…","address":"…",
//    "password":"…","search":"…","media_relay":{"status":"unavailable"},
//    "expires_at":"2026-12-27T17:30:00.5Z"}
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspwormhole/time.h"

namespace cspwormhole {

inline constexpr std::string_view kFormat = "qs-companion-wormhole-v2";
inline constexpr std::string_view kSearchRelayPasswordPrivate = "relay_password_private";
inline constexpr std::string_view kSearchDirectLANIdentity = "direct_lan_identity";
inline constexpr std::string_view kMediaRelayUnavailable = "unavailable";
inline constexpr std::size_t kMaxPayloadBytes = 2048;
inline constexpr std::chrono::minutes kMaxInvitationLifetime{15};

inline const base::FixedError ErrInvitationInvalid{"Companion invitation is invalid or expired"};
inline const base::FixedError ErrInvitationID{"Companion invitation ID is invalid"};
inline const base::FixedError ErrInvitationPassword{"Companion invitation password is invalid"};
inline const base::FixedError ErrInvitationAddress{"Companion invitation address is invalid"};
inline const base::FixedError ErrInvitationPort{"Companion invitation port is invalid"};
inline const base::FixedError ErrInvitationPayload{"Companion invitation payload is invalid"};

// The optional media relay of the connection information; an invitation
// requires status "unavailable" and no address.
struct OptionalMediaRelay {
  std::string Status;
  std::string Address;  // left out of the JSON when empty
};

struct ConnectionData {
  ConnectionData() = default;
  ConnectionData(const ConnectionData&) = default;
  ConnectionData(ConnectionData&&) = default;
  ConnectionData& operator=(const ConnectionData&) = default;
  ConnectionData& operator=(ConnectionData&&) = default;
  // Overwrites the password with zeros.
  ~ConnectionData();

  std::string Format;
  std::string CompanionID;  // 5 to 12 ASCII digits
  std::string Address;      // host:port, IPv6 hosts in brackets
  std::string Password;     // 48 lower-case hexadecimal characters
  std::string Search;       // kSearchRelayPasswordPrivate or kSearchDirectLANIdentity
  OptionalMediaRelay MediaRelay;
  Time ExpiresAt;

  // Checks the payload at `now`, in this order:
  //   1. now is set, now < ExpiresAt <= now + 15 min      ErrInvitationInvalid
  //   2. format, ID and password lengths, expiry set, search value, media relay
  //                                                       ErrInvitationInvalid
  //   3. ID all digits                                    ErrInvitationID
  //   4. password all 0-9a-f                              ErrInvitationPassword
  //   5. address free of "/\@", blanks and "://", host:port with a host
  //                                                       ErrInvitationAddress
  //   6. port decimal 1..65535                            ErrInvitationPort
  base::Error Validate(Time now) const;

  // The JSON form described above.
  std::string EncodeJSON() const;
};

void PrintTo(const ConnectionData& d, std::ostream* os);  // password redacted

// Go's host:port split: "[v6]:port" or "host:port" with no other colon.
// False when the text has no such form.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace cspwormhole
