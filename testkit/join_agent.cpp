#include "testkit/join_agent.h"

#include "base/ed25519.h"
#include "companion/cspjoin/confirm.h"
#include "companion/cspjoinflow/policy.h"
#include "companion/cspwire/frame.h"

namespace testkit {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

JoinAgent::JoinAgent(ByteView agentPrivateKey, cspwire::JoinIntentBody intent, base::Random& random)
    : key_(base::crypto::Ed25519SigningKey::FromPrivateKey(agentPrivateKey)),
      intent_(std::move(intent)),
      random_(&random) {}

JoinAgent::JoinAgent(const base::crypto::Ed25519SigningKey& agentKey,
                     cspwire::JoinIntentBody intent, base::Random& random)
    : key_(agentKey.Clone()), intent_(std::move(intent)), random_(&random) {}

Result<Bytes> JoinAgent::Intent() {
  auto body = cspwire::Marshal(intent_);
  if (!body) return base::Fail(body.error());
  if (!key_) return base::Fail(key_.error());
  auto signature =
      key_->Sign(cspwire::signedBytes(base::AsBytes(cspwire::kJoinIntentSigningLabel), *body));
  intentBody_ = *body;
  intentSignature_ = Bytes(signature.begin(), signature.end());
  return cspwire::Marshal(cspwire::Envelope{intentBody_, intentSignature_});
}

Error JoinAgent::AcceptOffer(ByteView offer) {
  auto decoded = cspwire::DecodeJoinOffer(offer, intent_, intentBody_);
  if (!decoded) return decoded.error();
  auto t0 = cspwire::JoinT0(intentBody_, intentSignature_, decoded->envelope.Body.view(),
                            decoded->envelope.Signature.view());
  if (!t0) return t0.error();
  offer_ = decoded->body;
  offerBytes_ = Bytes(offer.begin(), offer.end());
  t0_ = std::move(*t0);
  return Error();
}

Result<Bytes> JoinAgent::NoiseMessage1() {
  auto hs = cspjoin::NewHandshake(cspjoin::RoleAgent, t0_, *random_);
  if (!hs) return base::Fail(hs.error());
  handshake_ = std::move(*hs);
  auto m1 = handshake_->WriteMessage1();
  if (m1) message1_ = *m1;
  return m1;
}

Error JoinAgent::ReadNoiseMessage2(ByteView message2) {
  if (!handshake_) return cspjoin::ErrNoiseMessage2;
  auto pair = handshake_->ReadMessage2(message2);
  if (!pair) return pair.error();
  auto exported = (*pair)->ExportAndRekey();
  if (!exported) return exported.error();
  transport_ = exported->TakeTransport();
  auto transcript = cspjoin::JoinTranscript(t0_, message1_, message2, exported->ChannelBinding);
  if (!transcript) return transcript.error();
  transcript_ = std::move(*transcript);
  auto derived = cspjoin::Derive(exported->JoinExporter.view(), transcript_.hash);
  if (!derived) return derived.error();
  derived_ = std::move(*derived);
  return Error();
}

Result<Bytes> JoinAgent::Seal(ByteView plaintext) {
  if (!transport_) return base::Fail(cspjoin::ErrTransportUnavailable);
  return transport_->Encrypt(plaintext, t0_);
}

Result<base::SecretBytes> JoinAgent::Open(ByteView sealed) {
  if (!transport_) return base::Fail(cspjoin::ErrTransportUnavailable);
  return transport_->Decrypt(sealed, t0_);
}

Result<Bytes> JoinAgent::AgentBind() {
  if (!key_) return base::Fail(key_.error());
  auto m1 = cspjoin::EncodeBind(cspjoin::RoleAgent, transcript_.hash, *key_);
  if (!m1) return m1;
  m1_ = *m1;
  return Seal(m1_);
}

Error JoinAgent::ReadCompanionBind(ByteView sealed) {
  auto plain = Open(sealed);
  if (!plain) return plain.error();
  if (Error err = cspjoin::DecodeBind(cspjoin::RoleCompanion, plain->view(), transcript_.hash,
                                      offer_.CompanionPublicKey.view()))
    return err;
  m2_ = Bytes(plain->view().begin(), plain->view().end());
  return Error();
}

Result<Bytes> JoinAgent::AgentFinished() {
  auto m3 =
      cspjoin::EncodeAgentFinished(derived_.AgentConfirmation.view(), transcript_.hash, m1_, m2_);
  if (!m3) return m3;
  m3_ = *m3;
  return Seal(m3_);
}

Error JoinAgent::ReadCompanionReady(ByteView sealed) {
  auto plain = Open(sealed);
  if (!plain) return plain.error();
  if (Error err = cspjoin::VerifyCompanionReady(derived_.CompanionConfirmation.view(),
                                                plain->view(), transcript_.hash, m1_, m2_, m3_))
    return err;
  m4_ = Bytes(plain->view().begin(), plain->view().end());
  return Error();
}

Result<Bytes> JoinAgent::AgentReadyAck() {
  auto m5 = cspjoin::EncodeAgentReadyAck(derived_.AgentConfirmation.view(), transcript_.hash, m1_,
                                         m2_, m3_, m4_);
  if (!m5) return m5;
  return Seal(*m5);
}

Error JoinAgent::RunToReadyAck(base::Reader& in, base::Writer& out,
                               const std::function<void(const std::string&)>& keyed) {
  auto intent = Intent();
  if (!intent) return intent.error();
  if (Error err = cspwire::WriteFrame(&out, cspwire::KindJoinIntent, *intent)) return err;
  auto offer = cspwire::ReadExpectedFrame(&in, cspwire::KindJoinOffer);
  if (!offer) return offer.error();
  if (Error err = AcceptOffer(offer->Payload)) return err;
  auto m1 = NoiseMessage1();
  if (!m1) return m1.error();
  if (Error err = cspwire::WriteFrame(&out, cspwire::KindJoinNoise1, *m1)) return err;
  auto m2 = cspwire::ReadExpectedFrame(&in, cspwire::KindJoinNoise2);
  if (!m2) return m2.error();
  if (Error err = ReadNoiseMessage2(m2->Payload)) return err;
  if (keyed) keyed(derived_.SAS);

  auto send = [&](Result<Bytes> sealed) -> Error {
    if (!sealed) return sealed.error();
    return cspwire::WriteFrame(&out, cspwire::KindJoinTransport, *sealed);
  };
  auto receive = [&]() { return cspwire::ReadExpectedFrame(&in, cspwire::KindJoinTransport); };
  if (Error err = send(AgentBind())) return err;
  auto bind = receive();
  if (!bind) return bind.error();
  if (Error err = ReadCompanionBind(bind->Payload)) return err;
  if (Error err = send(AgentFinished())) return err;
  auto ready = receive();
  if (!ready) return ready.error();
  if (Error err = ReadCompanionReady(ready->Payload)) return err;
  return send(AgentReadyAck());
}

Error JoinAgent::SendRuntimePolicy(base::Writer& out, std::string_view compact) {
  auto packet = cspjoinflow::EncodeCustomerRuntimePacket(compact);
  if (!packet) return packet.error();
  auto sealed = Seal(*packet);
  if (!sealed) return sealed.error();
  return cspwire::WriteFrame(&out, cspwire::KindJoinTransport, *sealed);
}

Error JoinAgent::SendPresentation(base::Writer& out, const std::vector<Bytes>& fragments) {
  for (const Bytes& fragment : fragments) {
    auto sealed = Seal(fragment);
    if (!sealed) return sealed.error();
    if (Error err = cspwire::WriteFrame(&out, cspwire::KindJoinTransport, *sealed)) return err;
  }
  return Error();
}

}  // namespace testkit
