// Public identity bindings: the registry-vouched tie between a public ID in a
// realm, a display name and an Ed25519 identity key.
//
// A Binding is a plain value (its byte strings are owned by each copy) that
// travels as a deterministic CBOR map with the integer keys 1 to 9, all always
// present; decode it with cspwire::UnmarshalExact and then Validate it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspwire/cbor.h"

namespace cspidentity {

inline constexpr std::string_view kBindingDomain = "QS public identity binding v1";

inline const base::FixedError ErrBinding{"public identity binding rejected"};
inline const base::FixedError ErrBindingFingerprint{"public identity fingerprint rejected"};

struct Binding {
  std::string Domain;
  cspidentity::Realm Realm;
  std::string Kind;
  cspidentity::PublicID PublicID;
  std::string DisplayName;
  base::NullableBytes IdentityKey;   // the party's 32-byte Ed25519 public key
  base::NullableBytes Fingerprint;   // cspwire::JoinFingerprint of IdentityKey
  std::uint64_t Generation = 0;      // a new identity starts at 1
  std::uint64_t RegisteredAtMS = 0;  // Unix milliseconds

  // In order: every field rule (Domain exactly kBindingDomain, Realm valid, a
  // known Kind, PublicID in range, DisplayName an identity text of 1 to 128
  // bytes, IdentityKey and Fingerprint 32 bytes, Generation not 0,
  // RegisteredAtMS at most 2^63 - 1), failing with ErrBinding; then Fingerprint
  // against the key's fingerprint over all 32 bytes in constant time, failing
  // with ErrBindingFingerprint.
  base::Error Validate() const;

  // True when all nine fields are equal; IdentityKey and Fingerprint are
  // compared in constant time. Validates neither side.
  bool Equal(const Binding& other) const;

  // True when `privateKey` signs for this identity: a consistent private key
  // (see ConsistentPrivateKey) whose public half is IdentityKey, compared in
  // constant time. Validates nothing else.
  bool MatchesPrivateKey(base::ByteView privateKey) const;

  // Fingerprint in unpadded base32 (RFC 4648 alphabet A-Z, 2-7): 52 characters
  // for a 32-byte fingerprint. Does not validate the binding.
  std::string FingerprintText() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = Binding;
    return cspwire::CborRecord(Field<&B::Domain>(1), Field<&B::Realm>(2), Field<&B::Kind>(3),
                               Field<&B::PublicID>(4), Field<&B::DisplayName>(5),
                               Field<&B::IdentityKey>(6), Field<&B::Fingerprint>(7),
                               Field<&B::Generation>(8), Field<&B::RegisteredAtMS>(9));
  }
};

void PrintTo(const Binding& binding, std::ostream* os);

// True when `agent` and `companion` both pass Validate, are of the kinds
// "agent" and "companion", and name the same realm.
bool ValidAgentCompanionPair(const Binding& agent, const Binding& companion);

// True when `privateKey` is 64 bytes, seed ‖ public key, and the public half is
// the one the seed derives. A key that fails this would sign nothing (and fail
// only at its first signature), so configurations check it up front.
bool ConsistentPrivateKey(base::ByteView privateKey);

// A validated binding for the given values, with its own copy of the key, the
// key's fingerprint and RegisteredAtMS taken from `registeredAt` (a time before
// the epoch cannot be represented and is refused, as is the zero time).
// Errors: ErrBinding (also for a key that is not 32 bytes),
// ErrBindingFingerprint.
base::Result<Binding> NewBinding(const Realm& realm, std::string_view kind, PublicID publicID,
                                 std::string_view displayName, std::uint64_t generation,
                                 base::ByteView identityKey, base::WallTime registeredAt);

}  // namespace cspidentity
