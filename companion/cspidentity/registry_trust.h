// The registry trust bundle: the registry signing keys the companion accepts
// for one registry audience.
//
// A bundle holds one or two keys, each with its own validity window, names the
// one that must be used now (PreferredKeyID) and carries a revision that only
// grows. It is checked again with ValidateAt every time it is used; only the
// preferred key has to be inside its window then, the other one is tested when
// a signature names it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspwire/cbor.h"

namespace cspidentity {

inline constexpr std::string_view kRegistryTrustBundleDomain =
    "QS public identity Registry trust bundle v1";
inline constexpr std::string_view kRegistryTrustKeyDomain =
    "QS public identity Registry trust key v1";
// Ends with one zero byte, which belongs to the label.
inline constexpr std::string_view kRegistrySigningKeyIDLabel{
    "QS public identity Registry signing key id v1\0", 46};

inline constexpr std::size_t kMaxAudienceBytes = 128;

inline const base::FixedError ErrRegistrySigningKey{"Registry signing key rejected"};
inline const base::FixedError ErrRegistryTrustBundle{"Registry trust bundle rejected"};
inline const base::FixedError ErrRegistryTrustKey{"Registry trust key rejected"};
inline const base::FixedError ErrRegistryTrustKeyID{"Registry trust key id rejected"};
inline const base::FixedError ErrDuplicateRegistryTrustKey{"duplicate Registry trust key"};
inline const base::FixedError ErrPreferredRegistryKeyNotActive{
    "preferred Registry trust key not active"};
inline const base::FixedError ErrPreferredRegistryKeyMissing{
    "preferred Registry trust key missing"};

// The audience text rule: 1 to 128 bytes, each printable ASCII from "!" (0x21)
// to "~" (0x7E); no space, control or non-ASCII byte anywhere.
bool validAudience(std::string_view audience);

// True when `t` is not the zero time, lies at or after the epoch, both bounds
// are at most 2^63 - 1 and notBeforeMS <= t < notAfterMS in whole Unix
// milliseconds (start inclusive, end exclusive).
bool timeWithin(base::WallTime t, std::uint64_t notBeforeMS, std::uint64_t notAfterMS);

// SHA-256 over kRegistrySigningKeyIDLabel followed by the deterministic CBOR
// array [audience (text), publicKey (byte string)]. Errors:
// ErrRegistrySigningKey unless the audience passes validAudience and the key is
// 32 bytes.
base::Result<std::array<std::uint8_t, 32>> RegistrySigningKeyID(std::string_view audience,
                                                                base::ByteView publicKey);

struct RegistryTrustKey {
  std::string Domain;             // kRegistryTrustKeyDomain
  std::string Audience;           // byte-equal to the bundle's
  base::NullableBytes KeyID;      // RegistrySigningKeyID(Audience, PublicKey)
  base::NullableBytes PublicKey;  // the registry's 32-byte Ed25519 public key
  std::uint64_t NotBeforeMS = 0;  // first millisecond the key may be used
  std::uint64_t NotAfterMS = 0;   // first millisecond it may no longer be used

  static constexpr auto CborFields() {
    using cspwire::Field;
    using K = RegistryTrustKey;
    return cspwire::CborRecord(Field<&K::Domain>(1), Field<&K::Audience>(2), Field<&K::KeyID>(3),
                               Field<&K::PublicKey>(4), Field<&K::NotBeforeMS>(5),
                               Field<&K::NotAfterMS>(6));
  }
  friend bool operator==(const RegistryTrustKey&, const RegistryTrustKey&) = default;
};

struct RegistryTrustBundle {
  std::string Domain;                  // kRegistryTrustBundleDomain
  std::string Audience;                // validAudience
  std::uint64_t Revision = 0;          // not 0; only grows
  base::NullableBytes PreferredKeyID;  // the KeyID that must be used now
  std::vector<RegistryTrustKey> Keys;  // 1 or 2, distinct KeyIDs

  // Checks the bundle at `now` against the caller's revision floor, stopping
  // at the first failure:
  //   ErrRegistryTrustBundle: zero or pre-epoch `now`, wrong Domain, bad Audience, Revision
  //     0 or below `minimumRevision`, PreferredKeyID not 32 bytes, not 1 or 2
  //     keys;
  //   then per key in list order: ErrRegistryTrustKey (Domain, Audience not the
  //     bundle's, KeyID or PublicKey not 32 bytes, NotBeforeMS >= NotAfterMS,
  //     NotAfterMS above 2^63 - 1), ErrRegistryTrustKeyID (KeyID is not the
  //     key's RegistrySigningKeyID), ErrDuplicateRegistryTrustKey,
  //     ErrPreferredRegistryKeyNotActive (the preferred key's window does not
  //     hold `now`);
  //   ErrPreferredRegistryKeyMissing when no key is the preferred one.
  // Identifiers are compared in constant time.
  base::Error ValidateAt(base::WallTime now, std::uint64_t minimumRevision) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = RegistryTrustBundle;
    return cspwire::CborRecord(Field<&B::Domain>(1), Field<&B::Audience>(2), Field<&B::Revision>(3),
                               Field<&B::PreferredKeyID>(4), Field<&B::Keys>(5));
  }
  friend bool operator==(const RegistryTrustBundle&, const RegistryTrustBundle&) = default;
};

}  // namespace cspidentity
