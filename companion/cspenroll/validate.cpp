#include "companion/cspenroll/validate.h"

#include "base/hash.h"
#include "companion/cspenroll/compare.h"
#include "companion/cspidentity/identity_text.h"

namespace cspenroll {

using base::ByteView;
using base::Error;
using internal::EmptyOr32;
using internal::FiveFieldsOK;
using internal::HeaderOK;
using internal::Same;
using internal::SameEnrollment;

Error validateOptionalRouteSet(ByteView routeSet, ByteView digest) {
  if (routeSet.empty() && digest.empty()) return Error();
  if (routeSet.empty() || routeSet.size() > kMaxRouteSet || digest.size() != kDigestSize)
    return ErrRouteSet;
  auto computed = base::crypto::Sha256(routeSet);
  if (!Same(computed, digest)) return ErrRouteSetDigest;
  return Error();
}

Error EnrollmentConsent::Validate(const cspopaque::Binding& binding) const {
  bool ok = HeaderOK(*this, kKindConsent) && FiveFieldsOK(*this) &&
            ConsentRecordHash.size() == kDigestSize && EffectiveGrantDigest.size() == kDigestSize &&
            LoginHandle.size() == kDigestSize && ServerSetupID.size() == kDigestSize &&
            BootGeneration.size() == kBootGenerationSize && ServerSetupGeneration != 0;
  if (!ok || binding.Validate() || validateOptionalRouteSet(RouteSet, RouteSetSHA256))
    return ErrConsent;
  bool same = Same(CredentialIdentifier, binding.CredentialIdentifier);
  same &= Same(ClientIdentity, binding.ClientIdentity);
  same &= Same(ServerIdentity, binding.ServerIdentity);
  same &= Same(Context, binding.Context);
  return same ? Error() : ErrConsent;
}

Error RegistrationRequest::Validate(const EnrollmentConsent& consent) const {
  if (!HeaderOK(*this, kKindRequest) || !FiveFieldsOK(*this) || !SameEnrollment(*this, consent) ||
      OpaqueRequest.size() != kOpaqueRequestSize)
    return ErrRequest;
  if (RequestHash.size() != kSha512Size || !Same(base::crypto::Sha512(OpaqueRequest), RequestHash))
    return ErrRequestHash;
  return Error();
}

Error RegistrationResponse::Validate(const RegistrationRequest& request) const {
  if (!HeaderOK(*this, kKindResponse) || !FiveFieldsOK(*this) || !SameEnrollment(*this, request) ||
      !Same(RequestHash, request.RequestHash) || OpaqueResponse.size() != kOpaqueResponseSize)
    return ErrResponse;
  if (ResponseHash.size() != kSha512Size ||
      !Same(base::crypto::Sha512(OpaqueResponse), ResponseHash))
    return ErrResponseHash;
  if (validateOptionalRouteSet(RouteSet, RouteSetSHA256)) return ErrResponseRouteSet;
  return Error();
}

Error OpaqueBindingRecord::Validate(const EnrollmentConsent& consent) const {
  auto displayName = [](const std::string& s) { return !s.empty() && s.size() <= 128; };
  bool form =
      Domain == kBindingRecordDomain && Profile == kProfile && Suite == kSuite &&
      EnrollmentID.size() == kDigestSize && OfferID.size() == kDigestSize &&
      !cspidentity::Realm(Realm).Validate() && !AgentPublicID.Validate() &&
      !CompanionPublicID.Validate() && displayName(AgentDisplayName) &&
      displayName(CompanionDisplayName) && AgentFingerprint.size() == kDigestSize &&
      CompanionFingerprint.size() == kDigestSize && CredentialGeneration != 0 &&
      CredentialIdentifier.size() == kDigestSize && TranscriptHash.size() == kDigestSize &&
      BootGeneration.size() == kBootGenerationSize && ConsentRecordHash.size() == kDigestSize &&
      EffectiveGrantDigest.size() == kDigestSize && RegistrationRecordHash.size() == kSha512Size &&
      ClientCommitNonce.size() == kDigestSize && LoginHandle.size() == kDigestSize &&
      ServerSetupGeneration != 0 && ServerSetupID.size() == kDigestSize &&
      EmptyOr32(RouteSetSHA256);
  if (!form) return ErrBindingRecord;
  bool same = SameEnrollment(*this, consent);
  same &= Same(ClientIdentity, consent.ClientIdentity);
  same &= Same(ServerIdentity, consent.ServerIdentity);
  same &= Same(Context, consent.Context);
  same &= Same(BootGeneration, consent.BootGeneration);
  same &= Same(ConsentRecordHash, consent.ConsentRecordHash);
  same &= Same(EffectiveGrantDigest, consent.EffectiveGrantDigest);
  same &= Same(LoginHandle, consent.LoginHandle);
  same &= ServerSetupGeneration == consent.ServerSetupGeneration;
  same &= Same(ServerSetupID, consent.ServerSetupID);
  if (!same) return ErrBindingRecord;

  cspopaque::Binding binding;
  binding.ClientIdentity = base::ToBytes(ClientIdentity.view());
  binding.ServerIdentity = base::ToBytes(ServerIdentity.view());
  binding.Context = base::ToBytes(Context.view());
  std::copy(CredentialIdentifier.begin(), CredentialIdentifier.end(),
            binding.CredentialIdentifier.begin());
  if (binding.Validate()) return ErrBindingContext;
  return Error();
}

base::Result<OpaqueBindingRecord> RegistrationUpload::Validate(
    const EnrollmentConsent& consent, const RegistrationRequest& request,
    const RegistrationResponse& response) const {
  bool ok = HeaderOK(*this, kKindUpload) && FiveFieldsOK(*this) && SameEnrollment(*this, consent) &&
            Same(RequestHash, request.RequestHash) && Same(ResponseHash, response.ResponseHash) &&
            RegistrationRecord.size() == kOpaqueRecordSize &&
            RegistrationRecordHash.size() == kSha512Size &&
            BindingRecord.size() >= kMinBindingRecord &&
            BindingRecord.size() <= kMaxBindingRecord && BindingRecordHash.size() == kDigestSize &&
            ClientCommitNonce.size() == kDigestSize && EmptyOr32(RouteSetSHA256);
  if (!ok) return base::Fail(ErrUpload);
  if (!Same(base::crypto::Sha512(RegistrationRecord), RegistrationRecordHash) ||
      !Same(base::crypto::Sha256(BindingRecord), BindingRecordHash))
    return base::Fail(ErrUploadBinding);
  OpaqueBindingRecord record;
  if (cspwire::UnmarshalExact(BindingRecord, record) || record.Validate(consent) ||
      !Same(record.RegistrationRecordHash, RegistrationRecordHash) ||
      !Same(record.ClientCommitNonce, ClientCommitNonce))
    return base::Fail(ErrUploadBinding);
  return record;
}

Error AuthorizedReceiptBody::Validate() const {
  bool ok = HeaderOK(*this, kKindReceipt) && FiveFieldsOK(*this) &&
            RegistrationRecordHash.size() == kSha512Size &&
            BindingRecordHash.size() == kDigestSize && ConsentRecordHash.size() == kDigestSize &&
            EffectiveGrantDigest.size() == kDigestSize && AttachmentID.size() == kDigestSize &&
            ClientCommitNonce.size() == kDigestSize && LoginHandle.size() == kDigestSize &&
            ServerSetupID.size() == kDigestSize && ServerSetupGeneration != 0 &&
            AuthorizedAtMS <= kMaxAuthorizedAtMS;
  if (!ok) return ErrReceiptBody;
  if (!EmptyOr32(RouteSetSHA256)) return ErrReceiptRouteSet;
  return Error();
}

}  // namespace cspenroll
