#include "companion/cspwire/join.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspwire/fields.h"
#include "companion/cspwire/text.h"

namespace cspwire {
namespace {

const base::Error ErrKeySize = base::Error::Fixed("Ed25519 public key must be 32 bytes");
const base::Error ErrIntentBody = base::Error::Fixed("invalid link_join_v1 intent body");
const base::Error ErrAgentFingerprint = base::Error::Fixed("agent fingerprint mismatch");
const base::Error ErrOfferBody = base::Error::Fixed("invalid link_join_v1 offer body");
const base::Error ErrOfferBinding = base::Error::Fixed("join offer does not bind exact intent");
const base::Error ErrCompanionFingerprint = base::Error::Fixed("companion fingerprint mismatch");
const base::Error ErrIntentHash = base::Error::Fixed("join intent body hash mismatch");
const base::Error ErrIntentEnvelope = base::Error::Fixed("join intent envelope rejected");
const base::Error ErrIntentSignature = base::Error::Fixed("join intent signature or body rejected");
const base::Error ErrOfferEncoding = base::Error::Fixed("join offer body encoding rejected");
const base::Error ErrOfferEnvelope = base::Error::Fixed("join offer envelope rejected");
const base::Error ErrOfferSignature = base::Error::Fixed("join offer signature or body rejected");
const base::Error ErrT0 = base::Error::Fixed("signed join envelopes required");

bool validName(std::string_view text) { return validText(text, 1, 128); }

bool validRegistrationTime(std::uint64_t t) { return t != 0 && t <= kMaxProtocolTime; }

// Constant-time comparison of two values that the rules already made equal in
// length (a length difference is not secret and simply fails).
bool SameBytes(base::ByteView a, base::ByteView b) { return base::crypto::ConstantTimeEqual(a, b); }

}  // namespace

bool validJoinMode(std::string_view mode) {
  return mode == kJoinModeEnroll || mode == kJoinModeReconcilePrepared;
}

base::Result<std::array<std::uint8_t, 32>> JoinFingerprint(base::ByteView publicKey) {
  if (publicKey.size() != 32) return base::Fail(ErrKeySize);
  return base::crypto::Sha256({base::AsBytes(kJoinFingerprintLabel), publicKey});
}

bool JoinFingerprintMatches(base::ByteView key, base::ByteView fingerprint) {
  auto expected = JoinFingerprint(key);
  return expected && SameBytes(*expected, fingerprint);
}

base::Error JoinIntentBody::Validate() const {
  bool fields =
      Version == 1 && Profile == kJoinProfile && Suite == kJoinSuite && validName(Realm) &&
      validProtocolTime(IssuedAtMS, ExpiresAtMS) && validPublicID(CompanionPublicID) &&
      validPublicID(AgentPublicID) && validName(AgentDisplayName) && Role == kJoinControllerRole &&
      exactBytes(IntentID, 32) && exactBytes(AgentPublicKey, 32) &&
      exactBytes(AgentFingerprint, 32) && exactBytes(AgentNonce, 32) &&
      exactBytes(RequestedGrantDigest, 32) && AgentGeneration != 0 &&
      validRegistrationTime(AgentRegisteredAtMS) && validJoinMode(Mode) &&
      AgentProductRelease.size() <= kMaxAgentProductRelease && CustomerRuntimeVersion <= 1 &&
      (PresentationSHA256.empty() || PresentationSHA256.size() == 32);
  if (fields && Mode == kJoinModeReconcilePrepared)
    fields = CustomerRuntimeVersion == 0 && PresentationSHA256.empty();
  if (!fields) return ErrIntentBody;
  if (!JoinFingerprintMatches(AgentPublicKey, AgentFingerprint)) return ErrAgentFingerprint;
  return base::Error();
}

base::Error JoinOfferBody::Validate(const JoinIntentBody& intent, base::ByteView intentBody) const {
  bool fields = Version == 1 && Profile == kJoinProfile && Suite == kJoinSuite &&
                validName(Realm) && validProtocolTime(AcceptedAtMS, ExpiresAtMS) &&
                validPublicID(CompanionPublicID) && validPublicID(AgentPublicID) &&
                validName(CompanionDisplayName) && Role == kJoinCompanionRole &&
                exactBytes(IntentID, 32) && exactBytes(OfferID, 32) &&
                exactBytes(CompanionPublicKey, 32) && exactBytes(CompanionFingerprint, 32) &&
                exactBytes(CompanionNonce, 32) && exactBytes(RequestedGrantDigest, 32) &&
                exactBytes(EffectiveGrantDigest, 32) && exactBytes(JoinIntentBodySHA256, 32) &&
                exactBytes(BootGeneration, 16) && CompanionGeneration != 0 &&
                validRegistrationTime(CompanionRegisteredAtMS) && validJoinMode(Mode);
  if (!fields) return ErrOfferBody;
  bool bound = intent.ExpiresAtMS >= ExpiresAtMS && Realm == intent.Realm &&
               CompanionPublicID == intent.CompanionPublicID &&
               AgentPublicID == intent.AgentPublicID && Mode == intent.Mode &&
               SameBytes(IntentID, intent.IntentID) &&
               SameBytes(RequestedGrantDigest, intent.RequestedGrantDigest);
  if (!bound) return ErrOfferBinding;
  if (!JoinFingerprintMatches(CompanionPublicKey, CompanionFingerprint))
    return ErrCompanionFingerprint;
  if (!SameBytes(base::crypto::Sha256(intentBody), JoinIntentBodySHA256)) return ErrIntentHash;
  return base::Error();
}

base::Result<DecodedJoinIntent> DecodeJoinIntent(base::ByteView data) {
  DecodedJoinIntent out;
  if (!DecodeLinkEnvelope(data, out.envelope)) return base::Fail(ErrIntentEnvelope);
  if (base::Error err = UnmarshalExact(out.envelope.Body, out.body)) return base::Fail(err);
  if (out.body.Validate() ||
      !VerifyEnvelope(out.envelope, kJoinIntentSigningLabel, out.body.AgentPublicKey))
    return base::Fail(ErrIntentSignature);
  return out;
}

namespace {

base::Result<base::Bytes> encodeOfferBody(const JoinOfferBody& offer, const JoinIntentBody& intent,
                                          base::ByteView intentBody) {
  if (base::Error err = offer.Validate(intent, intentBody)) return base::Fail(err);
  auto body = Marshal(offer);
  if (!body || body->empty() || body->size() > kMaxJoinEnvelopeBody)
    return base::Fail(ErrOfferEncoding);
  return body;
}

}  // namespace

base::Result<base::Bytes> EncodeJoinOffer(const JoinOfferBody& offer, const JoinIntentBody& intent,
                                          base::ByteView intentBody, base::ByteView privateKey) {
  auto body = encodeOfferBody(offer, intent, intentBody);
  if (!body) return base::Fail(body.error());
  return SignEnvelope(*body, kJoinOfferSigningLabel, privateKey);
}

base::Result<base::Bytes> EncodeJoinOffer(const JoinOfferBody& offer, const JoinIntentBody& intent,
                                          base::ByteView intentBody,
                                          const base::crypto::Ed25519SigningKey& key) {
  auto body = encodeOfferBody(offer, intent, intentBody);
  if (!body) return base::Fail(body.error());
  return SignEnvelope(*body, kJoinOfferSigningLabel, key);
}

base::Result<DecodedJoinOffer> DecodeJoinOffer(base::ByteView data, const JoinIntentBody& intent,
                                               base::ByteView intentBody) {
  DecodedJoinOffer out;
  if (!DecodeLinkEnvelope(data, out.envelope)) return base::Fail(ErrOfferEnvelope);
  if (base::Error err = UnmarshalExact(out.envelope.Body, out.body)) return base::Fail(err);
  if (out.body.Validate(intent, intentBody) ||
      !VerifyEnvelope(out.envelope, kJoinOfferSigningLabel, out.body.CompanionPublicKey))
    return base::Fail(ErrOfferSignature);
  return out;
}

base::Result<base::Bytes> JoinT0(base::ByteView intentBody, base::ByteView intentSignature,
                                 base::ByteView offerBody, base::ByteView offerSignature) {
  if (intentSignature.size() != 64 || offerSignature.size() != 64) return base::Fail(ErrT0);
  return MarshalByteStrings({intentBody, intentSignature, offerBody, offerSignature});
}

}  // namespace cspwire
