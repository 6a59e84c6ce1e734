#include "companion/cspregistryv2/mobile_rendezvous_proof.h"

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspregistryv2/wire.h"
#include "companion/cspwire/envelope.h"
#include "companion/cspwire/text.h"

namespace cspregistryv2 {
namespace {

constexpr std::string_view kBodyText = "Telvora Mobile proof body [redacted]";
constexpr std::string_view kProofText = "Telvora Mobile signature proof [redacted]";

bool inRange(const base::NullableBytes& b, std::size_t max) {
  return !b.empty() && b.size() <= max;
}

bool validTimes(const MobileRendezvousRegistrationBody& b) {
  return b.IssuedAtMS <= kMaxUnixMS && b.ExpiresAtMS <= kMaxUnixMS &&
         b.ExpiresAtMS > b.IssuedAtMS && b.ExpiresAtMS - b.IssuedAtMS <= kMaxMobileProofLifetimeMS;
}

bool roleHolds(const MobileRendezvousRegistrationBody& b, const VerifiedMobileRendezvousProof& v) {
  if (b.Role == kRoleEndpoint)
    return v.Requester.Kind == cspidentity::kKindMobile && v.Requester.Equal(v.Proposal.Target) &&
           b.Challenge.Action == kActionRendezvousEndpoint;
  return v.Requester.Kind == cspidentity::kKindAgent &&
         b.Challenge.Action == kActionRendezvousController;
}

bool releaseBound(const MobileRendezvousRegistrationBody& b, const MobileAdmissionProposal& p) {
  auto digest = base::crypto::Sha256(b.TargetMobileRelease);
  return p.Context.MobileReleaseSHA256.size() == 32 &&
         base::crypto::ConstantTimeEqual(digest, p.Context.MobileReleaseSHA256);
}

}  // namespace

std::string MobileRendezvousRegistrationBody::String() const { return std::string(kBodyText); }
std::string MobileRendezvousRegistrationProof::String() const { return std::string(kProofText); }
void PrintTo(const MobileRendezvousRegistrationBody&, std::ostream* os) { *os << kBodyText; }
void PrintTo(const MobileRendezvousRegistrationProof&, std::ostream* os) { *os << kProofText; }
std::ostream& operator<<(std::ostream& os, const MobileRendezvousRegistrationBody&) {
  return os << kBodyText;
}
std::ostream& operator<<(std::ostream& os, const MobileRendezvousRegistrationProof&) {
  return os << kProofText;
}

base::Result<VerifiedMobileRendezvousProof> validateMobileRendezvousBody(
    const MobileRendezvousRegistrationBody& b) {
  if (b.Domain != kMobileRendezvousProofDomain || b.Version != kMobileRendezvousProofVersion ||
      !validRendezvousRole(b.Role) || !inRange(b.Proposal, kMaxMobileAdmissionProposal) ||
      !inRange(b.RequesterBinding, kMaxMobileRequesterBinding) ||
      !inRange(b.TargetMobileRelease, kMaxMobileRelease) || !validTimes(b) ||
      b.Challenge.ExpiresAtMS < b.ExpiresAtMS || b.Challenge.ValidateAtIssue(b.IssuedAtMS))
    return base::Fail(ErrMobileRendezvousProof);
  VerifiedMobileRendezvousProof out;
  auto proposal = ParseMobileAdmissionProposal(b.Proposal);
  if (!proposal) return base::Fail(ErrMobileRendezvousProof);
  out.Proposal = std::move(*proposal);
  if (cspwire::UnmarshalExact(b.RequesterBinding, out.Requester) || out.Requester.Validate() ||
      !cspwire::CanonicalEd25519PublicKey(out.Requester.IdentityKey))
    return base::Fail(ErrMobileRendezvousProof);
  if (out.Requester.Realm != out.Proposal.Target.Realm ||
      b.Challenge.Realm != out.Requester.Realm || b.Challenge.PublicID != out.Requester.PublicID ||
      b.Challenge.Audience != out.Proposal.Context.RegistryAudience || !roleHolds(b, out) ||
      !releaseBound(b, out.Proposal))
    return base::Fail(ErrMobileRendezvousProof);
  out.Body = b;
  return out;
}

base::Result<VerifiedMobileRendezvousProof> decodeMobileRendezvousBody(base::ByteView body) {
  if (body.empty() || body.size() > kMaxMobileRendezvousBody)
    return base::Fail(ErrMobileRendezvousProof);
  MobileRendezvousRegistrationBody decoded;
  if (cspwire::UnmarshalExact(body, decoded)) return base::Fail(ErrMobileRendezvousProof);
  return validateMobileRendezvousBody(decoded);
}

base::Result<base::Bytes> SignMobileRendezvousProof(base::ByteView privateKey,
                                                    const MobileRendezvousRegistrationBody& body) {
  if (!validateMobileRendezvousBody(body) ||
      privateKey.size() != base::crypto::kEd25519PrivateKeySize)
    return base::Fail(ErrMobileRendezvousProof);
  auto encoded = cspwire::Marshal(body);
  if (!encoded || encoded->empty() || encoded->size() > kMaxMobileRendezvousBody)
    return base::Fail(ErrMobileRendezvousProof);
  auto again = decodeMobileRendezvousBody(*encoded);
  if (!again) return base::Fail(ErrMobileRendezvousProof);
  // The whole key must be the pair its seed derives: a public half that is
  // not the seed's would sign for an identity the seed does not hold.
  auto derived = base::crypto::Ed25519FromSeed(privateKey.first(base::crypto::kEd25519SeedSize));
  if (!derived) return base::Fail(ErrMobileRendezvousProof);
  bool keyMatches = base::crypto::ConstantTimeEqual(derived->privateKey.view(), privateKey);
  bool requesterMatches =
      base::crypto::ConstantTimeEqual(again->Requester.IdentityKey, derived->publicKey);
  if (!keyMatches || !requesterMatches) return base::Fail(ErrMobileRendezvousProof);
  auto signature = cspwire::signLabelled(derived->privateKey.view(),
                                         kMobileRendezvousProofSigningLabel, *encoded);
  if (!signature) return base::Fail(ErrMobileRendezvousProof);
  auto proof = cspwire::Marshal(MobileRendezvousRegistrationProof{*encoded, *signature});
  if (!proof || proof->empty() || proof->size() > kMaxMobileRendezvousProof)
    return base::Fail(ErrMobileRendezvousProof);
  return proof;
}

base::Result<VerifiedMobileRendezvousProof> VerifyMobileRendezvousProof(base::ByteView proof,
                                                                        std::string_view audience) {
  if (proof.empty() || proof.size() > kMaxMobileRendezvousProof || !validAudienceText(audience))
    return base::Fail(ErrMobileRendezvousProof);
  MobileRendezvousRegistrationProof envelope;
  if (cspwire::UnmarshalExact(proof, envelope) || envelope.Signature.size() != 64)
    return base::Fail(ErrMobileRendezvousProof);
  auto verified = decodeMobileRendezvousBody(envelope.Body);
  if (!verified || verified->Body.Challenge.Audience != audience ||
      !cspwire::verifyLabelled(verified->Requester.IdentityKey, kMobileRendezvousProofSigningLabel,
                               envelope.Body, envelope.Signature))
    return base::Fail(ErrMobileRendezvousProof);
  return verified;
}

}  // namespace cspregistryv2
