// TURN credential scopes (grants), the node identifier rule and the TURN user
// name that binds credentials to exactly one grant.
//
// A Grant is a plain value and travels as a deterministic CBOR map with the
// integer keys 1 to 7, all always present. Its user name carries the SHA-256 of
// that encoding, so credentials issued for one grant never pass for another
// (Credentials::ValidateFor in credentials.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspwire/cbor.h"

namespace turnaccess {

inline constexpr std::string_view kGrantDomain = "QS admitted TURN credential scope v1";
inline constexpr std::int64_t kMaxGrantLifetimeSeconds = 600;

// Every rule of a grant, or of credentials checked against a grant. Checks never
// say which rule failed.
inline const base::FixedError ErrScope{"Media Relay credential scope rejected"};

using Key32 = std::array<std::uint8_t, 32>;

struct Grant {
  std::string Domain;                 // exactly kGrantDomain
  std::string NodeID;                 // the media relay node, ValidNodeID
  Key32 SessionBinding{};             // binding of the media session; not all zero
  Key32 ParticipantKey{};             // fingerprint of the party that uses the credentials
  Key32 RequestID{};                  // the credential request; not all zero
  std::int64_t ExpiresAtSeconds = 0;  // Unix seconds
  std::int64_t IssuedAtSeconds = 0;   // Unix seconds, at least 1

  // No error when, at `now` taken as whole Unix seconds (rounded down): Domain is
  // the label, NodeID passes ValidNodeID, none of the three keys is all zero,
  // IssuedAtSeconds is at least 1 and not after now, now is before
  // ExpiresAtSeconds, and the lifetime is 1 to 600 s. Else ErrScope (also for
  // the zero time).
  base::Error Validate(base::WallTime now) const;

  friend bool operator==(const Grant&, const Grant&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using G = Grant;
    return cspwire::CborRecord(Field<&G::Domain>(1), Field<&G::NodeID>(2),
                               Field<&G::SessionBinding>(3), Field<&G::ParticipantKey>(4),
                               Field<&G::RequestID>(5), Field<&G::ExpiresAtSeconds>(6),
                               Field<&G::IssuedAtSeconds>(7));
  }
};

// True when `id` is 1 to 64 bytes of lower-case ASCII letters and digits, where
// every byte after the first may also be "-", "." or "_".
bool ValidNodeID(std::string_view id);

// The TURN user name of `grant`: the decimal ExpiresAtSeconds, ":qs-", then the
// 64 lower-case hexadecimal digits of the SHA-256 of the grant's deterministic
// encoding. Does not validate the grant; ErrScope when it cannot be encoded (a
// text that is not UTF-8). The encoding is wiped once hashed.
base::Result<std::string> grantUsername(const Grant& grant);

// Whole Unix seconds of `now`, rounded towards the past; ErrZeroWallTime for
// the zero time.
base::Result<std::int64_t> UnixSeconds(base::WallTime now);

// The fields shared by grants and permit requests, checked by the grant rules
// at `now` (seconds): NodeID, the two keys, the issue time and the lifetime.
bool validScope(std::string_view nodeID, const Key32& participantKey, const Key32& requestID,
                std::int64_t issuedAtSeconds, std::int64_t expiresAtSeconds, std::int64_t now);

}  // namespace turnaccess
