#include "companion/csplogin/login.h"

#include <vector>

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/cspwire/fields.h"
#include "companion/cspwire/join.h"
#include "companion/cspwire/text.h"

namespace csplogin {
namespace {

using cspwire::exactBytes;

const base::Error ErrIntentBody = base::Error::Fixed("invalid link_login_v1 intent body");
const base::Error ErrAgentFingerprint = base::Error::Fixed("login agent fingerprint mismatch");
const base::Error ErrPartialRecovery =
    base::Error::Fixed("partial login recovery reference rejected");
const base::Error ErrSlotWithoutAttachment =
    base::Error::Fixed("channel slot without attachment rejected");
const base::Error ErrRecoveryWithHints =
    base::Error::Fixed("recovery cannot carry attachment or channel-slot hints");
const base::Error ErrOfferBody = base::Error::Fixed("invalid link_login_v1 offer body");
const base::Error ErrOfferBinding = base::Error::Fixed("login offer does not bind exact intent");
const base::Error ErrCompanionFingerprint =
    base::Error::Fixed("login companion fingerprint mismatch");
const base::Error ErrIntentHash = base::Error::Fixed("login intent body hash mismatch");
const base::Error ErrAttachmentHint = base::Error::Fixed("login attachment hint mismatch");
const base::Error ErrSlotHint = base::Error::Fixed("login channel-slot hint mismatch");
const base::Error ErrIntentEnvelope = base::Error::Fixed("login intent envelope rejected");
const base::Error ErrIntentSignature =
    base::Error::Fixed("login intent signature or body rejected");
const base::Error ErrOfferEncoding = base::Error::Fixed("login offer body encoding rejected");
const base::Error ErrOfferEnvelope = base::Error::Fixed("login offer envelope rejected");
const base::Error ErrOfferSignature = base::Error::Fixed("login offer signature or body rejected");
const base::Error ErrTranscriptInputs =
    base::Error::Fixed("complete link_login_v1 transcript inputs required");

bool validName(std::string_view text) { return cspwire::validText(text, 1, 128); }

bool validGeneration(std::uint64_t g) { return g >= 1 && g <= kMaxGeneration; }

bool SameBytes(base::ByteView a, base::ByteView b) { return base::crypto::ConstantTimeEqual(a, b); }

}  // namespace

bool optionalB32(const base::NullableBytes& b) { return b.empty() || b.size() == 32; }

bool LoginIntentBody::HasRecoveryReference() const {
  return RecoveryEnrollmentID.size() == 32 && RecoveryCommitNonce.size() == 32 &&
         RecoveryReceiptHash.size() == 32;
}

base::Error LoginIntentBody::Validate() const {
  bool fields = Version == 1 && Profile == kLoginProfile && Suite == kLoginSuite &&
                validName(Realm) && cspwire::validProtocolTime(IssuedAtMS, ExpiresAtMS) &&
                cspwire::validPublicID(CompanionPublicID) &&
                cspwire::validPublicID(AgentPublicID) && validName(AgentDisplayName) &&
                exactBytes(LoginIntentID, 32) && exactBytes(AgentPublicKey, 32) &&
                exactBytes(AgentFingerprint, 32) && exactBytes(AgentNonce, 32) &&
                exactBytes(LoginHandle, 32) && exactBytes(RequestedGrantDigest, 32) &&
                optionalB32(AttachmentHint) && optionalB32(RecoveryEnrollmentID) &&
                optionalB32(RecoveryCommitNonce) && optionalB32(RecoveryReceiptHash) &&
                optionalB32(ChannelSlotHint);
  if (!fields) return ErrIntentBody;
  if (!cspwire::JoinFingerprintMatches(AgentPublicKey, AgentFingerprint))
    return ErrAgentFingerprint;
  int recovery = (RecoveryEnrollmentID.size() == 32) + (RecoveryCommitNonce.size() == 32) +
                 (RecoveryReceiptHash.size() == 32);
  if (recovery == 1 || recovery == 2) return ErrPartialRecovery;
  if (ChannelSlotHint.size() == 32 && AttachmentHint.size() != 32) return ErrSlotWithoutAttachment;
  if (recovery == 3 && (!AttachmentHint.empty() || !ChannelSlotHint.empty()))
    return ErrRecoveryWithHints;
  return base::Error();
}

base::Error LoginOfferBody::Validate(const LoginIntentBody& intent,
                                     base::ByteView intentBody) const {
  bool fields = Version == 1 && Profile == kLoginProfile && Suite == kLoginSuite &&
                validName(Realm) && cspwire::validProtocolTime(AcceptedAtMS, ExpiresAtMS) &&
                cspwire::validPublicID(CompanionPublicID) &&
                cspwire::validPublicID(AgentPublicID) && validName(CompanionDisplayName) &&
                exactBytes(LoginIntentID, 32) && exactBytes(LoginOfferID, 32) &&
                exactBytes(CompanionPublicKey, 32) && exactBytes(CompanionFingerprint, 32) &&
                exactBytes(CompanionNonce, 32) && exactBytes(BootGeneration, 16) &&
                exactBytes(CredentialIdentifier, 32) && validGeneration(CredentialGeneration) &&
                exactBytes(BindingRecordHash, 32) && validGeneration(ServerSetupGeneration) &&
                exactBytes(ServerSetupID, 32) && exactBytes(ConsentRecordHash, 32) &&
                exactBytes(EffectiveGrantDigest, 32) && exactBytes(AttachmentID, 32) &&
                validGeneration(ChannelGeneration) && exactBytes(LoginIntentBodySHA256, 32) &&
                exactBytes(ChannelSlotID, 32);
  if (!fields) return ErrOfferBody;
  bool bound = intent.ExpiresAtMS >= ExpiresAtMS && Realm == intent.Realm &&
               CompanionPublicID == intent.CompanionPublicID &&
               AgentPublicID == intent.AgentPublicID &&
               SameBytes(LoginIntentID, intent.LoginIntentID);
  if (!bound) return ErrOfferBinding;
  if (!cspwire::JoinFingerprintMatches(CompanionPublicKey, CompanionFingerprint))
    return ErrCompanionFingerprint;
  if (!SameBytes(base::crypto::Sha256(intentBody), LoginIntentBodySHA256)) return ErrIntentHash;
  if (intent.AttachmentHint.size() == 32 && !SameBytes(AttachmentID, intent.AttachmentHint))
    return ErrAttachmentHint;
  if (intent.ChannelSlotHint.size() == 32 && !SameBytes(ChannelSlotID, intent.ChannelSlotHint))
    return ErrSlotHint;
  return base::Error();
}

base::Result<DecodedLoginIntent> DecodeLoginIntent(base::ByteView data) {
  DecodedLoginIntent out;
  if (!cspwire::DecodeLinkEnvelope(data, out.envelope)) return base::Fail(ErrIntentEnvelope);
  if (base::Error err = cspwire::UnmarshalExact(out.envelope.Body, out.body))
    return base::Fail(err);
  if (out.body.Validate() ||
      !cspwire::VerifyEnvelope(out.envelope, kLoginIntentSigningLabel, out.body.AgentPublicKey))
    return base::Fail(ErrIntentSignature);
  return out;
}

base::Result<base::Bytes> EncodeLoginOffer(const LoginOfferBody& offer,
                                           const LoginIntentBody& intent, base::ByteView intentBody,
                                           base::ByteView privateKey) {
  if (base::Error err = offer.Validate(intent, intentBody)) return base::Fail(err);
  auto body = cspwire::Marshal(offer);
  if (!body || body->empty() || body->size() > kMaxLoginEnvelopeBody)
    return base::Fail(ErrOfferEncoding);
  return cspwire::SignEnvelope(*body, kLoginOfferSigningLabel, privateKey);
}

base::Result<DecodedLoginOffer> DecodeLoginOffer(base::ByteView data, const LoginIntentBody& intent,
                                                 base::ByteView intentBody) {
  DecodedLoginOffer out;
  if (!cspwire::DecodeLinkEnvelope(data, out.envelope)) return base::Fail(ErrOfferEnvelope);
  if (base::Error err = cspwire::UnmarshalExact(out.envelope.Body, out.body))
    return base::Fail(err);
  if (out.body.Validate(intent, intentBody) ||
      !cspwire::VerifyEnvelope(out.envelope, kLoginOfferSigningLabel, out.body.CompanionPublicKey))
    return base::Fail(ErrOfferSignature);
  return out;
}

base::Result<LoginTranscriptResult> LoginTranscript(
    base::ByteView intentBody, base::ByteView intentSignature, base::ByteView ke1,
    base::ByteView offerBody, base::ByteView offerSignature, base::ByteView ke2, base::ByteView ke3,
    base::ByteView clientIdentity, base::ByteView serverIdentity, base::ByteView context) {
  if (intentBody.empty() || offerBody.empty() || clientIdentity.empty() || serverIdentity.empty() ||
      context.empty() || intentSignature.size() != 64 || offerSignature.size() != 64 ||
      ke1.size() != kLoginKE1Size || ke2.size() != kLoginKE2Size || ke3.size() != kLoginKE3Size)
    return base::Fail(ErrTranscriptInputs);
  std::vector<base::NullableBytes> parts{base::NullableBytes(intentBody),
                                         base::NullableBytes(intentSignature),
                                         base::NullableBytes(offerBody),
                                         base::NullableBytes(offerSignature),
                                         base::NullableBytes(ke1),
                                         base::NullableBytes(ke2),
                                         base::NullableBytes(ke3),
                                         base::NullableBytes(clientIdentity),
                                         base::NullableBytes(serverIdentity),
                                         base::NullableBytes(context)};
  auto encoding = cspwire::Marshal(parts);
  if (!encoding) return base::Fail(encoding.error());
  LoginTranscriptResult out;
  out.hash = base::crypto::Sha512({base::AsBytes(kLoginTranscriptLabel), *encoding});
  out.encoding = std::move(*encoding);
  return out;
}

}  // namespace csplogin
