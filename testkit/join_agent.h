// A controller-side join agent: builds and signs the join intent, checks the
// companion's offer, runs the Noise initiator, sends the agent's bind and
// confirmations and checks the companion's, then seals and opens whatever the
// join carries next (policy, presentation, enrollment).
//
// Step by step (each returns the payload of the frame to send) or all at once
// over a stream with RunToReadyAck. Not thread-safe: one test task drives it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/io.h"
#include "base/random.h"
#include "companion/cspjoin/handshake.h"
#include "companion/cspjoin/transport.h"
#include "companion/cspwire/join.h"

namespace testkit {

class JoinAgent {
 public:
  // `agentPrivateKey` is the 64-byte Ed25519 key of intent.AgentPublicKey,
  // checked here; a key that fails the check fails the first signature.
  // `random` supplies the Noise ephemeral key and must outlive the agent.
  JoinAgent(base::ByteView agentPrivateKey, cspwire::JoinIntentBody intent,
            base::Random& random = base::SystemRandom());
  // The same with a key checked already (copied), for callers that run many
  // joins with one key.
  JoinAgent(const base::crypto::Ed25519SigningKey& agentKey, cspwire::JoinIntentBody intent,
            base::Random& random = base::SystemRandom());

  cspwire::JoinIntentBody& intent() { return intent_; }

  // The signed intent envelope (KindJoinIntent payload) of intent().
  base::Result<base::Bytes> Intent();
  // Checks the offer (KindJoinOffer payload) against the intent last signed
  // and computes T0.
  base::Error AcceptOffer(base::ByteView offer);
  // Noise message 1 (KindJoinNoise1 payload).
  base::Result<base::Bytes> NoiseMessage1();
  // Reads message 2; derives the transport, transcript hash, keys and SAS.
  base::Error ReadNoiseMessage2(base::ByteView message2);

  // The sealed confirmation messages of the agent, and checks of the
  // companion's (sealed) answers.
  base::Result<base::Bytes> AgentBind();
  base::Error ReadCompanionBind(base::ByteView sealed);
  base::Result<base::Bytes> AgentFinished();
  base::Error ReadCompanionReady(base::ByteView sealed);
  base::Result<base::Bytes> AgentReadyAck();

  // Seals or opens one later transport payload.
  base::Result<base::Bytes> Seal(base::ByteView plaintext);
  base::Result<base::SecretBytes> Open(base::ByteView sealed);

  // The whole exchange up to and including agent_ready_ack over a stream:
  // frames 0x01, 0x02, 0x10, 0x11 and five 0x20 frames.
  // `keyed`, when given, gets the security code as soon as it is derived
  // (after Noise message 2, before the companion's person is asked).
  base::Error RunToReadyAck(base::Reader& in, base::Writer& out,
                            const std::function<void(const std::string&)>& keyed = {});
  // What a join may carry after the ready acknowledgement, each sealed in
  // 0x20 frames: the customer runtime policy packet of `compact`, and the
  // presentation fragments in order.
  base::Error SendRuntimePolicy(base::Writer& out, std::string_view compact);
  base::Error SendPresentation(base::Writer& out, const std::vector<base::Bytes>& fragments);

  const std::string& SAS() const { return derived_.SAS; }
  const std::array<std::uint8_t, 32>& TranscriptHash() const { return transcript_.hash; }
  const base::Bytes& T0() const { return t0_; }
  const cspwire::JoinOfferBody& Offer() const { return offer_; }
  const base::Bytes& OfferBytes() const { return offerBytes_; }
  cspjoin::Transport* Transport() { return transport_.get(); }
  const cspjoin::Derived& Keys() const { return derived_; }

 private:
  base::Result<base::crypto::Ed25519SigningKey> key_;
  cspwire::JoinIntentBody intent_;
  base::Random* random_;
  base::Bytes intentBody_, intentSignature_;
  cspwire::JoinOfferBody offer_;
  base::Bytes offerBytes_;
  base::Bytes t0_;
  std::unique_ptr<cspjoin::Handshake> handshake_;
  base::Bytes message1_;
  std::unique_ptr<cspjoin::Transport> transport_;
  cspjoin::Transcript transcript_;
  cspjoin::Derived derived_;
  base::Bytes m1_, m2_, m3_, m4_;  // plaintexts of the join messages
};

}  // namespace testkit
