#include "companion/cspregistryv2/wire_identity.h"

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/cspregistryv2/wire.h"

namespace cspregistryv2 {
namespace {

bool validID(cspidentity::PublicID id) { return !id.Validate(); }

bool validNonce(const base::NullableBytes& nonce) {
  return nonce.size() == 32 && !base::crypto::IsAllZero(nonce);
}

}  // namespace

bool validAudienceText(std::string_view audience) {
  return !cspidentity::Realm(std::string(audience)).Validate();
}

bool validChallengeAction(std::string_view action) {
  return action == kActionRegister || action == kActionLookup ||
         action == kActionRendezvousEndpoint || action == kActionRendezvousController ||
         action == kActionPostJoinEndpoint || action == kActionPostJoinController;
}

bool privateKeyDerives(base::ByteView privateKey, base::ByteView publicKey) {
  if (privateKey.size() != base::crypto::kEd25519PrivateKeySize ||
      publicKey.size() != base::crypto::kEd25519PublicKeySize)
    return false;
  auto derived = base::crypto::Ed25519FromSeed(privateKey.first(base::crypto::kEd25519SeedSize));
  if (!derived) return false;
  bool seedMatches = base::crypto::ConstantTimeEqual(derived->publicKey, publicKey);
  bool halfMatches = base::crypto::ConstantTimeEqual(
      privateKey.subspan(base::crypto::kEd25519SeedSize), publicKey);
  return seedMatches && halfMatches;
}

base::Error ChallengeRequest::Validate() const {
  if (Realm.Validate() || !validChallengeAction(Action) || !validID(PublicID))
    return ErrChallengeRequest;
  return {};
}

base::Error IdentityChallenge::validateShape() const {
  if (Domain != kChallengeDomain || !validAudienceText(Audience) || Realm.Validate() ||
      !validChallengeAction(Action) || !validID(PublicID) || !validNonce(Nonce) ||
      ExpiresAtMS > kMaxUnixMS)
    return ErrIdentityChallenge;
  return {};
}

base::Error IdentityChallenge::ValidateAtIssue(std::uint64_t issuedAtMS) const {
  if (validateShape() || issuedAtMS > kMaxUnixMS || ExpiresAtMS < issuedAtMS ||
      ExpiresAtMS - issuedAtMS > kMaxChallengeLifetimeMS)
    return ErrIdentityChallenge;
  return {};
}

void PrintTo(const SignedClaim&, std::ostream* os) { *os << "Registry claim [redacted]"; }
void PrintTo(const SignedLookup&, std::ostream* os) { *os << "Registry lookup [redacted]"; }

base::Result<SignedClaim> SignClaim(base::ByteView privateKey, const IdentityChallenge& challenge,
                                    const cspidentity::Binding& binding) {
  if (challenge.validateShape() || challenge.Action != kActionRegister || binding.Validate() ||
      challenge.Realm != binding.Realm || challenge.PublicID != binding.PublicID ||
      binding.Generation != 1 || !privateKeyDerives(privateKey, binding.IdentityKey))
    return base::Fail(ErrClaimSigning);
  auto input = signMessage(kClaimSigningLabel, unsignedClaim{challenge, binding, 0});
  if (!input) return base::Fail(input.error());
  auto signature = base::crypto::Ed25519Sign(privateKey, *input);
  base::Wipe(*input);
  if (!signature) return base::Fail(ErrClaimSigning);
  return SignedClaim{challenge, binding, 0, base::ByteView(*signature)};
}

base::Error VerifyClaim(std::string_view audience, const SignedClaim& claim) {
  const auto& c = claim.Challenge;
  if (!validAudienceText(audience) || c.validateShape() || c.Audience != audience ||
      c.Action != kActionRegister || claim.Binding.Validate() || c.Realm != claim.Binding.Realm ||
      c.PublicID != claim.Binding.PublicID || claim.Binding.Generation != 1 ||
      claim.PreviousID != 0 || claim.Signature.size() != 64)
    return ErrClaim;
  auto input = signMessage(kClaimSigningLabel, unsignedClaim{c, claim.Binding, claim.PreviousID});
  if (!input) return input.error();
  bool ok = base::crypto::Ed25519Verify(claim.Binding.IdentityKey, *input, claim.Signature);
  base::Wipe(*input);
  return ok ? base::Error() : ErrClaimSignature;
}

base::Result<SignedLookup> SignLookup(base::ByteView privateKey, const IdentityChallenge& challenge,
                                      const cspidentity::Binding& requester,
                                      const cspidentity::Binding& target) {
  if (challenge.validateShape() || challenge.Action != kActionLookup || requester.Validate() ||
      target.Validate() || challenge.Realm != requester.Realm ||
      challenge.PublicID != requester.PublicID || requester.Realm != target.Realm ||
      !privateKeyDerives(privateKey, requester.IdentityKey))
    return base::Fail(ErrLookupSigning);
  auto input = signMessage(kLookupSigningLabel, unsignedLookup{challenge, requester, target});
  if (!input) return base::Fail(input.error());
  auto signature = base::crypto::Ed25519Sign(privateKey, *input);
  base::Wipe(*input);
  if (!signature) return base::Fail(ErrLookupSigning);
  return SignedLookup{challenge, requester, target, base::ByteView(*signature)};
}

base::Error VerifyLookup(std::string_view audience, const SignedLookup& lookup) {
  const auto& c = lookup.Challenge;
  if (!validAudienceText(audience) || c.validateShape() || c.Audience != audience ||
      c.Action != kActionLookup || lookup.Requester.Validate() || lookup.Target.Validate() ||
      c.Realm != lookup.Requester.Realm || c.PublicID != lookup.Requester.PublicID ||
      lookup.Requester.Realm != lookup.Target.Realm || lookup.Signature.size() != 64)
    return ErrLookup;
  auto input = signMessage(kLookupSigningLabel, unsignedLookup{c, lookup.Requester, lookup.Target});
  if (!input) return input.error();
  bool ok = base::crypto::Ed25519Verify(lookup.Requester.IdentityKey, *input, lookup.Signature);
  base::Wipe(*input);
  return ok ? base::Error() : ErrLookupSignature;
}

}  // namespace cspregistryv2
