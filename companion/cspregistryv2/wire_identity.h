// Identity challenges and the proofs signed over them: the "challenge" payload
// (ChallengeRequest), the registry's IdentityChallenge, the "commit" payload
// (SignedClaim) and the "lookup" payload (SignedLookup).
//
// A claim or lookup is signed with plain Ed25519 by the identity key of the
// binding it speaks for, over the label (its zero byte included) directly
// followed by the canonical CBOR of the record's keys 1 to 3:
//
//   claim   kClaimSigningLabel  (38 bytes) ‖ {1 Challenge, 2 Binding, 3 PreviousID}
//   lookup  kLookupSigningLabel (43 bytes) ‖ {1 Challenge, 2 Requester, 3 Target}
//
// Challenge expiries are range-checked here and compared with the issue time
// by ValidateAtIssue; no clock is read.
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

namespace cspregistryv2 {

inline constexpr std::string_view kChallengeDomain = "QS public identity challenge v2";
inline constexpr std::string_view kClaimSigningLabel{"QS public identity ownership proof v1\0", 38};
inline constexpr std::string_view kLookupSigningLabel{
    "QS public identity authenticated lookup v1\0", 43};
inline constexpr std::uint64_t kMaxChallengeLifetimeMS = 300000;

inline constexpr std::string_view kActionRegister = "register";
inline constexpr std::string_view kActionLookup = "lookup";
inline constexpr std::string_view kActionRendezvousEndpoint = "rendezvous_endpoint";
inline constexpr std::string_view kActionRendezvousController = "rendezvous_controller";
inline constexpr std::string_view kActionPostJoinEndpoint = "post_join_rendezvous_endpoint";
inline constexpr std::string_view kActionPostJoinController = "post_join_rendezvous_controller";

inline const base::FixedError ErrChallengeRequest{"Registry challenge request rejected"};
inline const base::FixedError ErrIdentityChallenge{"Registry identity challenge rejected"};
inline const base::FixedError ErrClaimSigning{"Registry claim signing rejected"};
inline const base::FixedError ErrClaim{"Registry claim rejected"};
inline const base::FixedError ErrClaimSignature{"Registry claim signature rejected"};
inline const base::FixedError ErrLookupSigning{"Registry lookup signing rejected"};
inline const base::FixedError ErrLookup{"Registry lookup rejected"};
inline const base::FixedError ErrLookupSignature{"Registry lookup signature rejected"};

// True for the six challenge actions above.
bool validChallengeAction(std::string_view action);

struct ChallengeRequest {
  cspidentity::Realm Realm;
  std::string Action;
  cspidentity::PublicID PublicID;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using C = ChallengeRequest;
    return cspwire::CborRecord(Field<&C::Realm>(1), Field<&C::Action>(2), Field<&C::PublicID>(3));
  }
  friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;

  // A valid realm, one of the six actions, a valid public ID; else
  // ErrChallengeRequest.
  base::Error Validate() const;
};

struct IdentityChallenge {
  std::string Domain;    // kChallengeDomain
  std::string Audience;  // the registry audience
  cspidentity::Realm Realm;
  std::string Action;
  cspidentity::PublicID PublicID;
  base::NullableBytes Nonce;      // 32 bytes, not all zero
  std::uint64_t ExpiresAtMS = 0;  // at most 2^63 - 1

  static constexpr auto CborFields() {
    using cspwire::Field;
    using C = IdentityChallenge;
    return cspwire::CborRecord(Field<&C::Domain>(1), Field<&C::Audience>(2), Field<&C::Realm>(3),
                               Field<&C::Action>(4), Field<&C::PublicID>(5), Field<&C::Nonce>(6),
                               Field<&C::ExpiresAtMS>(7));
  }
  friend bool operator==(const IdentityChallenge&, const IdentityChallenge&) = default;

  // Every field rule; else ErrIdentityChallenge.
  base::Error validateShape() const;
  // The shape, then an issue time of at most 2^63 - 1 with the expiry 0 to
  // 300000 ms after it (both ends inclusive); else ErrIdentityChallenge.
  base::Error ValidateAtIssue(std::uint64_t issuedAtMS) const;
};

struct unsignedClaim {
  IdentityChallenge Challenge;
  cspidentity::Binding Binding;
  std::uint32_t PreviousID = 0;  // always 0, always written

  static constexpr auto CborFields() {
    using cspwire::Field;
    using C = unsignedClaim;
    return cspwire::CborRecord(Field<&C::Challenge>(1), Field<&C::Binding>(2),
                               Field<&C::PreviousID>(3));
  }
};

struct SignedClaim {
  IdentityChallenge Challenge;    // action "register"
  cspidentity::Binding Binding;   // generation 1
  std::uint32_t PreviousID = 0;   // 0
  base::NullableBytes Signature;  // 64 bytes by the binding's identity key

  static constexpr auto CborFields() {
    using cspwire::Field;
    using C = SignedClaim;
    return cspwire::CborRecord(Field<&C::Challenge>(1), Field<&C::Binding>(2),
                               Field<&C::PreviousID>(3), Field<&C::Signature>(4));
  }
};

struct unsignedLookup {
  IdentityChallenge Challenge;
  cspidentity::Binding Requester;
  cspidentity::Binding Target;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using L = unsignedLookup;
    return cspwire::CborRecord(Field<&L::Challenge>(1), Field<&L::Requester>(2),
                               Field<&L::Target>(3));
  }
};

struct SignedLookup {
  IdentityChallenge Challenge;     // action "lookup"
  cspidentity::Binding Requester;  // signs
  cspidentity::Binding Target;     // same realm as the requester
  base::NullableBytes Signature;   // 64 bytes by the requester's identity key

  static constexpr auto CborFields() {
    using cspwire::Field;
    using L = SignedLookup;
    return cspwire::CborRecord(Field<&L::Challenge>(1), Field<&L::Requester>(2),
                               Field<&L::Target>(3), Field<&L::Signature>(4));
  }
};

// Signed material prints as a fixed description only.
void PrintTo(const SignedClaim& claim, std::ostream* os);
void PrintTo(const SignedLookup& lookup, std::ostream* os);

// label ‖ canonical CBOR of `record`; the encoder's error unchanged.
template <typename Record>
base::Result<base::Bytes> signMessage(std::string_view label, const Record& record) {
  auto encoded = cspwire::Marshal(record);
  if (!encoded) return base::Fail(encoded.error());
  base::Bytes out(label.begin(), label.end());
  out.insert(out.end(), encoded->begin(), encoded->end());
  base::Wipe(*encoded);
  return out;
}

// Signs a claim of `binding` over `challenge` with the binding's 64-byte
// private key (seed ‖ public key). ErrClaimSigning unless the challenge has
// its shape and action "register", the binding validates, has generation 1
// and the challenge's realm and public ID, and the public key derived from the
// key's seed equals the binding's IdentityKey (as does the key's own public
// half). The encoder's error unchanged.
base::Result<SignedClaim> SignClaim(base::ByteView privateKey, const IdentityChallenge& challenge,
                                    const cspidentity::Binding& binding);

// ErrClaim for any rule (audience, challenge shape and audience, action,
// binding, realm, public ID, generation 1, PreviousID 0, a 64-byte
// signature), then ErrClaimSignature.
base::Error VerifyClaim(std::string_view audience, const SignedClaim& claim);

// Signs a lookup of `target` by `requester`; ErrLookupSigning unless the
// challenge has its shape and action "lookup", both bindings validate, the
// challenge names the requester's realm and public ID, both realms are equal
// and the key's seed derives the requester's IdentityKey.
base::Result<SignedLookup> SignLookup(base::ByteView privateKey, const IdentityChallenge& challenge,
                                      const cspidentity::Binding& requester,
                                      const cspidentity::Binding& target);

// ErrLookup for any rule, then ErrLookupSignature.
base::Error VerifyLookup(std::string_view audience, const SignedLookup& lookup);

// True when the seed half of the 64-byte `privateKey` derives `publicKey` (32
// bytes) and the key's own public half is that key too. Compared in constant
// time. Shared by every signer that signs for a binding.
bool privateKeyDerives(base::ByteView privateKey, base::ByteView publicKey);

// Realm check of a registry audience text.
bool validAudienceText(std::string_view audience);

}  // namespace cspregistryv2
