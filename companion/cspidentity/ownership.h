// Proofs of key ownership sent to the registry: SignedClaim registers an
// identity, SignedLookup asks for another one.
//
// Both are signed the same way: pure Ed25519 over the label (its trailing zero
// byte included) followed by the deterministic CBOR of the whole record with
// Signature absent, which the encoder writes as null (0xF6) under key 4.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspwire/cbor.h"

namespace cspidentity {

// Labels end with one zero byte, which belongs to the label.
inline constexpr std::string_view kClaimLabel{"QS public identity ownership proof v1\0", 38};
inline constexpr std::string_view kLookupLabel{"QS public identity authenticated lookup v1\0", 43};

inline const base::FixedError ErrClaimSigning{"public identity claim signing rejected"};
inline const base::FixedError ErrLookupSigning{"public identity lookup signing rejected"};

// The registry's one-time challenge a claim or lookup answers; carried and
// signed here, obtained and checked by the registry exchange.
struct Challenge {
  std::string Domain;
  cspidentity::Realm Realm;
  std::string Action;  // "register" for a claim, "lookup" for a lookup, ...
  cspidentity::PublicID PublicID;
  base::NullableBytes Nonce;
  std::uint64_t ExpiresMS = 0;  // Unix milliseconds

  static constexpr auto CborFields() {
    using cspwire::Field;
    using C = Challenge;
    return cspwire::CborRecord(Field<&C::Domain>(1), Field<&C::Realm>(2), Field<&C::Action>(3),
                               Field<&C::PublicID>(4), Field<&C::Nonce>(5),
                               Field<&C::ExpiresMS>(6));
  }
};

struct SignedClaim {
  cspidentity::Challenge Challenge;
  cspidentity::Binding Binding;
  cspidentity::PublicID PreviousID;  // 0 when there is no previous public ID
  base::NullableBytes Signature;     // 64 bytes once signed

  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = SignedClaim;
    return cspwire::CborRecord(Field<&S::Challenge>(1), Field<&S::Binding>(2),
                               Field<&S::PreviousID>(3), Field<&S::Signature>(4));
  }
};

struct SignedLookup {
  cspidentity::Challenge Challenge;
  cspidentity::Binding Requester;
  cspidentity::Binding Target;
  base::NullableBytes Signature;  // 64 bytes once signed

  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = SignedLookup;
    return cspwire::CborRecord(Field<&S::Challenge>(1), Field<&S::Requester>(2),
                               Field<&S::Target>(3), Field<&S::Signature>(4));
  }
};

// kClaimLabel followed by the encoding of `claim` with Signature absent. Fails
// only with the encoder's error (a text that is not valid UTF-8).
base::Result<base::Bytes> claimMessage(const SignedClaim& claim);

// kLookupLabel followed by the encoding of `lookup` with Signature absent.
base::Result<base::Bytes> lookupMessage(const SignedLookup& lookup);

// Signs a claim of `binding` with the matching 64-byte private key (seed ‖
// public key). Refuses with ErrClaimSigning unless the binding Validates and the
// key is 64 bytes with its public half equal to the binding's IdentityKey
// (compared in constant time), so a claim is never signed for a flawed binding
// or by a key other than the one it names. Other errors: the encoder's.
base::Result<SignedClaim> SignClaim(base::ByteView privateKey, const Challenge& challenge,
                                    const Binding& binding, PublicID previousID);

// Signs a lookup of `target` by `requester`. Refuses with ErrLookupSigning
// unless both bindings Validate, their realms are equal, the key is 64 bytes
// and its public half equals the requester's IdentityKey (constant time).
// Other errors: the encoder's.
base::Result<SignedLookup> SignLookup(base::ByteView privateKey, const Challenge& challenge,
                                      const Binding& requester, const Binding& target);

}  // namespace cspidentity
