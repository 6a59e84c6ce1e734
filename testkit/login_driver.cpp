#include "testkit/login_driver.h"

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/cspwire/frame.h"

namespace testkit {

LoginDriver::LoginDriver(base::ByteView agentPrivateKey, csplogin::LoginIntentBody intent,
                         base::ByteView companionPublicKey, cspopaque::Binding binding,
                         base::ByteView password, base::Random& random)
    : privateKey_(agentPrivateKey),
      intent_(std::move(intent)),
      companionPublicKey_(base::ToBytes(companionPublicKey)),
      binding_(std::move(binding)),
      opaque_(OpaqueClient::ForBinding(password, binding_, random)) {}

base::Result<base::Bytes> LoginDriver::Intent() {
  auto body = cspwire::Marshal(intent_);
  if (!body) return base::Fail(body.error());
  auto sig = base::crypto::Ed25519Sign(
      privateKey_.view(),
      cspwire::signedBytes(base::AsBytes(csplogin::kLoginIntentSigningLabel), *body));
  if (!sig) return base::Fail(sig.error());
  intentBody_ = std::move(*body);
  intentSignature_.assign(sig->begin(), sig->end());
  return cspwire::Marshal(cspwire::Envelope{intentBody_, intentSignature_});
}

base::Error LoginDriver::AcceptOffer(base::ByteView offer) {
  auto decoded = csplogin::DecodeLoginOffer(offer, intent_, intentBody_);
  if (!decoded) return decoded.error();
  if (!base::crypto::ConstantTimeEqual(decoded->body.CompanionPublicKey, companionPublicKey_))
    return ErrUnexpectedCompanion;
  offer_ = std::move(decoded->body);
  offerBody_ = base::ToBytes(decoded->envelope.Body.view());
  offerSignature_ = base::ToBytes(decoded->envelope.Signature.view());
  return base::Error();
}

base::Result<base::Bytes> LoginDriver::KE1() {
  auto ke1 = opaque_.KE1();
  if (!ke1) return base::Fail(ke1.error());
  ke1_ = *ke1;
  return ke1;
}

base::Result<base::Bytes> LoginDriver::KE3(base::ByteView ke2) {
  auto login = opaque_.KE3(ke2);
  if (!login) return base::Fail(login.error());
  auto hash = csplogin::Transcript(intentBody_, intentSignature_, ke1_, offerBody_, offerSignature_,
                                   ke2, login->ke3, binding_.ClientIdentity,
                                   binding_.ServerIdentity, binding_.Context);
  if (!hash) return base::Fail(hash.error());
  transcriptHash_ = *hash;
  auto derived = csplogin::Derive(login->sessionKey.view(), transcriptHash_);
  if (!derived) return base::Fail(derived.error());
  derived_ = std::move(*derived);
  auto channel = csplogin::NewSecureChannel(csplogin::kRoleController, transcriptHash_, derived_);
  if (!channel) return base::Fail(channel.error());
  channel_ = std::move(*channel);
  return std::move(login->ke3);
}

base::Result<base::Bytes> LoginDriver::AgentBind() {
  auto ba = csplogin::EncodeBind(csplogin::kRoleController, transcriptHash_, privateKey_.view());
  if (ba) ba_ = *ba;
  return ba;
}

base::Error LoginDriver::ReadCompanionBind(base::ByteView bc) {
  if (base::Error err =
          csplogin::VerifyBind(csplogin::kRoleTarget, bc, transcriptHash_, companionPublicKey_))
    return err;
  bc_ = base::ToBytes(bc);
  return base::Error();
}

base::Result<base::Bytes> LoginDriver::AgentFinished() {
  auto fa =
      csplogin::EncodeAgentFinished(derived_.AgentConfirmation.view(), transcriptHash_, ba_, bc_);
  if (fa) fa_ = *fa;
  return fa;
}

base::Result<csplogin::ReconciliationBody> LoginDriver::ReadReconciliation(base::ByteView r) {
  auto body = csplogin::VerifyReconciliation(derived_.CompanionConfirmation.view(), r,
                                             transcriptHash_, ba_, bc_, fa_);
  if (body) r_ = base::ToBytes(r);
  return body;
}

base::Result<csplogin::ReadyMessage> LoginDriver::ReadReady(base::ByteView y) {
  auto ready = csplogin::VerifyCompanionReady(derived_.CompanionConfirmation.view(), y,
                                              transcriptHash_, ba_, bc_, fa_, r_);
  if (ready) y_ = base::ToBytes(y);
  return ready;
}

base::Result<base::Bytes> LoginDriver::AgentAck() {
  auto ka = csplogin::EncodeAgentAck(derived_.AgentConfirmation.view(), transcriptHash_, ba_, bc_,
                                     fa_, r_, y_);
  if (ka) ka_ = *ka;
  return ka;
}

base::Result<csplogin::CommittedBody> LoginDriver::ReadCommitted(base::ByteView committed) {
  return csplogin::VerifyCompanionCommitted(derived_.CompanionConfirmation.view(), committed,
                                            transcriptHash_, ba_, bc_, fa_, r_, y_, ka_);
}

base::Error LoginDriver::SendRecord(base::Writer& out, base::ByteView plaintext) {
  if (!channel_) return base::Error::New("login driver has no secure channel");
  auto frame = channel_->SealFrame(plaintext);
  if (!frame) return frame.error();
  return base::WriteAll(out, *frame);
}

base::Result<base::SecretBytes> LoginDriver::ReceiveRecord(base::Reader& in) {
  if (!channel_) return base::Fail("login driver has no secure channel");
  auto frame = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginSecure);
  if (!frame) return base::Fail(frame.error());
  return channel_->Open(frame->Payload);
}

base::Result<LoginDriver::Outcome> LoginDriver::RunToCommitted(base::Reader& in,
                                                               base::Writer& out) {
  auto intent = Intent();
  if (!intent) return base::Fail(intent.error());
  if (base::Error err = cspwire::WriteFrame(&out, cspwire::KindLoginIntent, *intent))
    return base::Fail(err);
  auto offer = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginOffer);
  if (!offer) return base::Fail(offer.error());
  if (base::Error err = AcceptOffer(offer->Payload)) return base::Fail(err);
  auto ke1 = KE1();
  if (!ke1) return base::Fail(ke1.error());
  if (base::Error err = cspwire::WriteFrame(&out, cspwire::KindLoginKE1, *ke1))
    return base::Fail(err);
  auto ke2 = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginKE2);
  if (!ke2) return base::Fail(ke2.error());
  auto ke3 = KE3(ke2->Payload);
  if (!ke3) return base::Fail(ke3.error());
  if (base::Error err = cspwire::WriteFrame(&out, cspwire::KindLoginKE3, *ke3))
    return base::Fail(err);

  auto ba = AgentBind();
  if (!ba) return base::Fail(ba.error());
  if (base::Error err = SendRecord(out, *ba)) return base::Fail(err);
  auto bc = ReceiveRecord(in);
  if (!bc) return base::Fail(bc.error());
  if (base::Error err = ReadCompanionBind(bc->view())) return base::Fail(err);
  auto fa = AgentFinished();
  if (!fa) return base::Fail(fa.error());
  if (base::Error err = SendRecord(out, *fa)) return base::Fail(err);
  auto r = ReceiveRecord(in);
  if (!r) return base::Fail(r.error());
  Outcome outcome;
  auto reconciliation = ReadReconciliation(r->view());
  if (!reconciliation) return base::Fail(reconciliation.error());
  outcome.reconciliation = std::move(*reconciliation);
  if (outcome.reconciliation.Status == csplogin::kReconciliationStatus2) return outcome;

  auto y = ReceiveRecord(in);
  if (!y) return base::Fail(y.error());
  auto ready = ReadReady(y->view());
  if (!ready) return base::Fail(ready.error());
  outcome.ready = std::move(*ready);
  auto ka = AgentAck();
  if (!ka) return base::Fail(ka.error());
  if (base::Error err = SendRecord(out, *ka)) return base::Fail(err);
  auto committed = ReceiveRecord(in);
  if (!committed) return base::Fail(committed.error());
  auto body = ReadCommitted(committed->view());
  if (!body) return base::Fail(body.error());
  outcome.committed = std::move(*body);
  return outcome;
}

}  // namespace testkit
