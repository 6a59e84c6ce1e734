// The claim rules the registered and the installation lease documents share.
// Package-internal: included by this package's sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "companion/cspcustomeraccess/customer_access.h"
#include "companion/cspidentity/account_document.h"

namespace cspcustomeraccess {

// Wipes a private copy of claims bytes on every path out of a check.
struct WipeOnExit {
  base::Bytes& bytes;
  ~WipeOnExit() { base::Wipe(bytes); }
};

// The rights section of either document is at most this long.
inline constexpr std::size_t kMaxRightsBytes = 512;

// Registry time bounds in Unix milliseconds.
struct boundsMillis {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
};

// The bounds `bounds` gives now: both times set, not negative, lower not after
// upper. Nothing when the bounds are missing, fail or break those rules.
std::optional<boundsMillis> readBoundsMillis(const TimeBounds& bounds);

// The payload of `token`, an account document of type `typ` for `aud` under
// `policy`, checked at the upper bound and current at the lower one. Nothing
// when any check fails. The caller wipes the payload.
std::optional<base::Bytes> verifiedClaimsPayload(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view token,
    std::string_view typ, std::string_view aud, const boundsMillis& at);

// The rights section: exactly its three members within kMaxRightsBytes and a
// bitrate of 1 to kMaxUnsigned63. Nothing otherwise.
std::optional<rightsClaims> decodeRights(std::string_view text);

// The version, lease id, counters and times every lease document carries:
// version 1, a canonical UUID lease id, generation 1 to kMaxUnsigned63, a
// sequence of 0 for a reservation and 1 to kMaxUnsigned63 for a lease, policy
// revision 1 to kMaxUnsigned63, iat equal to nbf, exp after iat by at most
// `maxLifetimeS` seconds.
bool leaseCountersValid(std::uint64_t version, std::string_view leaseID, std::uint64_t generation,
                        std::uint64_t sequence, bool reservation, std::uint64_t policyRevision,
                        std::uint64_t issuedAt, std::uint64_t notBefore, std::uint64_t expires,
                        std::uint64_t maxLifetimeS);

// Reads the counters of any claims type whose members carry the shared names.
template <typename Claims>
bool leaseCountersValid(const Claims& c, bool reservation, std::uint64_t maxLifetimeS) {
  return leaseCountersValid(c.Version, c.LeaseID, c.Generation, c.Sequence, reservation,
                            c.PolicyRevision, c.IssuedAt, c.NotBefore, c.Expires, maxLifetimeS);
}

// How long a proof holds from `anchor`: from the registry's upper bound to exp,
// more than zero and at most `maxLifetimeS` seconds, with anchor plus lifetime
// representable. Nothing otherwise. exp is at most 9223372036854775 (the
// account document rule), so exp * 1000 fits.
std::optional<base::Duration> proofLifetime(std::uint64_t expires, std::int64_t upperMS,
                                            std::uint64_t maxLifetimeS, base::Duration anchor);

}  // namespace cspcustomeraccess
