#include "testkit/enroll_chain.h"

#include "base/hash.h"
#include "companion/cspopaque/login_server.h"
#include "companion/cspwire/cbor.h"
#include "testkit/enroll_copy.h"
#include "testkit/must.h"

namespace testkit {
namespace {

using base::Bytes;
using base::NullableBytes;

NullableBytes Fill(std::size_t n, std::uint8_t v) { return NullableBytes(Bytes(n, v)); }

}  // namespace

EnrollChain::EnrollChain(Bytes routeSet) : random(Bytes(256, 0x5C)) {
  using namespace cspenroll;
  cspidentity::Realm realm(fx.intent.Realm);
  const auto at = base::WallTime::FromUnixMillis(1700000000000);
  agent = TESTKIT_MUST(cspidentity::NewBinding(realm, "agent", cspidentity::PublicID(987654321),
                                               "Support Phone", 1, fx.agentKey.publicKey, at));
  companion =
      TESTKIT_MUST(cspidentity::NewBinding(realm, "companion", cspidentity::PublicID(123456789),
                                           "Workstation", 3, fx.companionKey.publicKey, at));
  auto identity =
      TESTKIT_MUST(cspopaque::EncodeServerIdentity(fx.intent.Realm, companion.Fingerprint));
  setup = TESTKIT_MUST(
      cspopaque::GenerateServerSetup(fx.intent.Realm, companion.Fingerprint, identity, 2, random));
  binding = TESTKIT_MUST(cspopaque::BuildBinding(
      fx.intent.Realm, agent.Fingerprint, companion.Fingerprint, 4, transcript, 2, setup.ID));

  SetHeader(consent, kKindConsent);
  consent.TranscriptHash = NullableBytes(transcript);
  consent.OfferID = Fill(32, 0x0F);
  consent.EnrollmentID = Fill(32, 0xE1);
  consent.CredentialGeneration = 4;
  consent.CredentialIdentifier = NullableBytes(base::ByteView(binding.CredentialIdentifier));
  consent.ConsentRecordHash = Fill(32, 0xC0);
  consent.EffectiveGrantDigest = Fill(32, 0x33);
  consent.BootGeneration = Fill(16, 0xB0);
  consent.ClientIdentity = NullableBytes(binding.ClientIdentity);
  consent.ServerIdentity = NullableBytes(binding.ServerIdentity);
  consent.Context = NullableBytes(binding.Context);
  consent.LoginHandle = Fill(32, 0x1D);
  consent.ServerSetupGeneration = 2;
  consent.ServerSetupID = NullableBytes(base::ByteView(setup.ID));
  if (!routeSet.empty()) {
    auto d = base::crypto::Sha256(routeSet);
    consent.RouteSet = NullableBytes(std::move(routeSet));
    consent.RouteSetSHA256 = NullableBytes(base::ByteView(d));
  }

  agentSide = std::make_unique<EnrollAgent>(base::AsBytes("password"), agent, companion, transcript,
                                            ackKey, random);
  TESTKIT_MUST(agentSide->ReadConsent(TESTKIT_MUST(cspwire::Marshal(consent))));
  request = TESTKIT_MUST(agentSide->BuildRequest());

  SetHeader(response, kKindResponse);
  CopyEnrollment(response, consent);
  response.RequestHash = request.RequestHash;
  auto opaque = TESTKIT_MUST(
      cspopaque::RegistrationResponseFor(setup.SecretBytes.view(), request.OpaqueRequest, binding));
  auto rh = base::crypto::Sha512(opaque);
  response.OpaqueResponse = NullableBytes(std::move(opaque));
  response.ResponseHash = NullableBytes(base::ByteView(rh));
  response.RouteSet = consent.RouteSet;
  response.RouteSetSHA256 = consent.RouteSetSHA256;
  TESTKIT_MUST(agentSide->ReadResponse(TESTKIT_MUST(cspwire::Marshal(response))));
  upload = TESTKIT_MUST(agentSide->BuildUpload());
  record = agentSide->bindingRecord();

  SetHeader(body, kKindReceipt);
  CopyEnrollment(body, consent);
  body.RegistrationRecordHash = upload.RegistrationRecordHash;
  body.BindingRecordHash = upload.BindingRecordHash;
  body.ConsentRecordHash = consent.ConsentRecordHash;
  body.EffectiveGrantDigest = consent.EffectiveGrantDigest;
  body.AttachmentID = Fill(32, 0xA7);
  body.AuthorizedAtMS = 1700000000000;
  body.ClientCommitNonce = upload.ClientCommitNonce;
  body.LoginHandle = consent.LoginHandle;
  body.ServerSetupGeneration = 2;
  body.ServerSetupID = consent.ServerSetupID;
  body.RouteSetSHA256 = consent.RouteSetSHA256;
}

cspenroll::RegistrationUpload EnrollChain::UploadWithRecord(
    const std::function<void(cspenroll::OpaqueBindingRecord&)>& edit) const {
  cspenroll::OpaqueBindingRecord r = record;
  edit(r);
  cspenroll::RegistrationUpload u = upload;
  auto encoded = TESTKIT_MUST(cspwire::Marshal(r));
  auto h = base::crypto::Sha256(encoded);
  u.BindingRecord = NullableBytes(std::move(encoded));
  u.BindingRecordHash = NullableBytes(base::ByteView(h));
  return u;
}

}  // namespace testkit
