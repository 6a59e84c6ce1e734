#include "testkit/enroll_agent.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspwire/frame.h"
#include "testkit/enroll_copy.h"

namespace testkit {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::NullableBytes;
using base::Result;

namespace {

template <typename M>
Result<Bytes> SealRecord(JoinAgent& join, const Result<M>& record) {
  if (!record) return base::Fail(record.error());
  auto encoded = cspwire::Marshal(*record);
  if (!encoded) return base::Fail(encoded.error());
  return join.Seal(*encoded);
}

}  // namespace

EnrollAgent::EnrollAgent(ByteView password, cspidentity::Binding agent,
                         cspidentity::Binding companion, ByteView transcriptHash,
                         ByteView agentConfirmation, base::Random& random)
    : password_(password),
      agent_(std::move(agent)),
      companion_(std::move(companion)),
      transcriptHash_(transcriptHash.begin(), transcriptHash.end()),
      agentConfirmation_(agentConfirmation),
      random_(&random) {}

Error EnrollAgent::ReadConsent(ByteView encodedConsent) {
  cspenroll::EnrollmentConsent consent;
  if (Error err = cspwire::UnmarshalExact(encodedConsent, consent)) return err;
  if (!base::crypto::ConstantTimeEqual(consent.TranscriptHash, transcriptHash_))
    return Error::New("consent names another join");
  cspopaque::Binding binding;
  binding.ClientIdentity = base::ToBytes(consent.ClientIdentity.view());
  binding.ServerIdentity = base::ToBytes(consent.ServerIdentity.view());
  binding.Context = base::ToBytes(consent.Context.view());
  if (consent.CredentialIdentifier.size() == 32)
    std::copy(consent.CredentialIdentifier.begin(), consent.CredentialIdentifier.end(),
              binding.CredentialIdentifier.begin());
  if (Error err = consent.Validate(binding)) return err;
  consent_ = std::move(consent);
  binding_ = std::move(binding);
  return Error();
}

Result<cspenroll::RegistrationRequest> EnrollAgent::BuildRequest() {
  client_ = std::make_unique<OpaqueClient>(
      OpaqueClient::ForBinding(password_.view(), binding_, *random_));
  auto opaque = client_->RegistrationRequest();
  if (!opaque) return base::Fail(opaque.error());
  cspenroll::RegistrationRequest r;
  cspenroll::SetHeader(r, cspenroll::kKindRequest);
  CopyEnrollment(r, consent_);
  r.OpaqueRequest = NullableBytes(*opaque);
  auto hash = base::crypto::Sha512(*opaque);
  r.RequestHash = NullableBytes(ByteView(hash));
  request_ = r;
  return r;
}

Error EnrollAgent::ReadResponse(ByteView encodedResponse) {
  cspenroll::RegistrationResponse response;
  if (Error err = cspwire::UnmarshalExact(encodedResponse, response)) return err;
  if (Error err = response.Validate(request_)) return err;
  response_ = std::move(response);
  return Error();
}

Result<cspenroll::RegistrationUpload> EnrollAgent::BuildUpload() {
  if (!client_) return base::Fail("no registration request was built");
  auto registration = client_->FinalizeRegistration(response_.OpaqueResponse);
  if (!registration) return base::Fail(registration.error());
  auto recordHash = base::crypto::Sha512(registration->record);
  Bytes nonce = random_->Draw(32);

  cspenroll::OpaqueBindingRecord b;
  b.Domain = std::string(cspenroll::kBindingRecordDomain);
  b.Profile = std::string(cspenroll::kProfile);
  b.Suite = std::string(cspenroll::kSuite);
  b.EnrollmentID = consent_.EnrollmentID;
  b.OfferID = consent_.OfferID;
  b.Realm = agent_.Realm.text();
  b.AgentPublicID = agent_.PublicID;
  b.CompanionPublicID = companion_.PublicID;
  b.AgentDisplayName = agent_.DisplayName;
  b.CompanionDisplayName = companion_.DisplayName;
  b.AgentFingerprint = agent_.Fingerprint;
  b.CompanionFingerprint = companion_.Fingerprint;
  b.CredentialGeneration = consent_.CredentialGeneration;
  b.CredentialIdentifier = consent_.CredentialIdentifier;
  b.ClientIdentity = consent_.ClientIdentity;
  b.ServerIdentity = consent_.ServerIdentity;
  b.Context = consent_.Context;
  b.TranscriptHash = consent_.TranscriptHash;
  b.BootGeneration = consent_.BootGeneration;
  b.ConsentRecordHash = consent_.ConsentRecordHash;
  b.EffectiveGrantDigest = consent_.EffectiveGrantDigest;
  b.RegistrationRecordHash = NullableBytes(ByteView(recordHash));
  b.ClientCommitNonce = NullableBytes(nonce);
  b.LoginHandle = consent_.LoginHandle;
  b.ServerSetupGeneration = consent_.ServerSetupGeneration;
  b.ServerSetupID = consent_.ServerSetupID;
  b.RouteSetSHA256 = consent_.RouteSetSHA256;
  auto encodedRecord = cspwire::Marshal(b);
  if (!encodedRecord) return base::Fail(encodedRecord.error());
  auto bindingHash = base::crypto::Sha256(*encodedRecord);

  cspenroll::RegistrationUpload u;
  cspenroll::SetHeader(u, cspenroll::kKindUpload);
  CopyEnrollment(u, consent_);
  u.RequestHash = request_.RequestHash;
  u.ResponseHash = response_.ResponseHash;
  u.RegistrationRecord = NullableBytes(registration->record);
  u.RegistrationRecordHash = b.RegistrationRecordHash;
  u.BindingRecord = NullableBytes(*encodedRecord);
  u.BindingRecordHash = NullableBytes(ByteView(bindingHash));
  u.ClientCommitNonce = b.ClientCommitNonce;
  u.RouteSetSHA256 = consent_.RouteSetSHA256;
  record_ = std::move(b);
  upload_ = u;
  return u;
}

Error EnrollAgent::ReadReceipt(ByteView encodedReceipt) {
  auto verified = cspenroll::VerifyAuthorizedReceipt(encodedReceipt, companion_.IdentityKey);
  if (!verified) return verified.error();
  const auto& body = verified->Body;
  bool same = base::crypto::ConstantTimeEqual(body.EnrollmentID, consent_.EnrollmentID) &&
              base::crypto::ConstantTimeEqual(body.LoginHandle, consent_.LoginHandle) &&
              base::crypto::ConstantTimeEqual(body.ClientCommitNonce, upload_.ClientCommitNonce) &&
              base::crypto::ConstantTimeEqual(body.RegistrationRecordHash,
                                              upload_.RegistrationRecordHash) &&
              base::crypto::ConstantTimeEqual(body.BindingRecordHash, upload_.BindingRecordHash) &&
              body.CredentialGeneration == consent_.CredentialGeneration;
  if (!same) return Error::New("receipt names another enrollment");
  receiptBody_ = body;
  receiptHash_ = verified->ReceiptHash;
  return Error();
}

cspenroll::AgentAuthorizedAck EnrollAgent::BuildAck(std::optional<ByteView> macKey) {
  cspenroll::AgentAuthorizedAck ack;
  cspenroll::SetHeader(ack, cspenroll::kKindAck);
  ack.TranscriptHash = NullableBytes(transcriptHash_);
  ack.ReceiptHash = NullableBytes(ByteView(receiptHash_));
  auto mac = cspenroll::AuthorizedAckMAC(macKey ? *macKey : agentConfirmation_.view(),
                                         transcriptHash_, receiptHash_);
  ack.MAC = NullableBytes(ByteView(mac));
  base::Wipe(base::MutableByteView(mac));
  return ack;
}

Result<Bytes> EnrollAgent::AnswerConsent(JoinAgent& join, ByteView sealedConsent) {
  auto plain = join.Open(sealedConsent);
  if (!plain) return base::Fail(plain.error());
  if (Error err = ReadConsent(plain->view())) return base::Fail(err);
  return SealRecord(join, BuildRequest());
}

Result<Bytes> EnrollAgent::AnswerResponse(JoinAgent& join, ByteView sealedResponse) {
  auto plain = join.Open(sealedResponse);
  if (!plain) return base::Fail(plain.error());
  if (Error err = ReadResponse(plain->view())) return base::Fail(err);
  return SealRecord(join, BuildUpload());
}

Result<Bytes> EnrollAgent::AnswerReceipt(JoinAgent& join, ByteView sealedReceipt) {
  auto plain = join.Open(sealedReceipt);
  if (!plain) return base::Fail(plain.error());
  if (Error err = ReadReceipt(plain->view())) return base::Fail(err);
  return SealRecord(join, Result<cspenroll::AgentAuthorizedAck>(BuildAck()));
}

Error EnrollAgent::RunOverStream(JoinAgent& join, base::Reader& in, base::Writer& out,
                                 bool acknowledge) {
  using Answer = Result<Bytes> (EnrollAgent::*)(JoinAgent&, ByteView);
  for (Answer answer :
       {&EnrollAgent::AnswerConsent, &EnrollAgent::AnswerResponse, &EnrollAgent::AnswerReceipt}) {
    auto frame = cspwire::ReadExpectedFrame(&in, cspwire::KindJoinTransport);
    if (!frame) return frame.error();
    auto sealed = (this->*answer)(join, frame->Payload);
    if (!sealed) return sealed.error();
    if (!acknowledge && answer == &EnrollAgent::AnswerReceipt) break;
    if (Error err = cspwire::WriteFrame(&out, cspwire::KindJoinTransport, *sealed)) return err;
  }
  return Error();
}

}  // namespace testkit
