// A controller-side login driver: signs the login intent, checks the
// companion's offer, runs the OPAQUE client (KE1, KE3), derives the login keys,
// opens its own secure channel end (role controller) and sends and checks the
// binds and confirmations up to the companion's committed message. Afterwards
// its channel carries application records at the sequence numbers the login
// left (the controller's next record is number 3).
//
// Step by step (each returns the payload of the frame to send, or checks the
// plaintext of a received record) or all at once over a stream with
// RunToCommitted. Not thread-safe: one test task drives it.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/random.h"
#include "companion/csplogin/keys.h"
#include "companion/csplogin/login.h"
#include "companion/csplogin/messages.h"
#include "companion/csplogin/secure_channel.h"
#include "companion/cspopaque/binding.h"
#include "testkit/opaque_client.h"

namespace testkit {

inline const base::FixedError ErrUnexpectedCompanion{"login offer from an unexpected companion"};

class LoginDriver {
 public:
  // `agentPrivateKey` is the 64-byte Ed25519 key of intent.AgentPublicKey;
  // `companionPublicKey` the companion identity key the controller trusts;
  // `binding` and `password` those of the enrolled credential. `random` feeds
  // the OPAQUE client and must outlive the driver.
  LoginDriver(base::ByteView agentPrivateKey, csplogin::LoginIntentBody intent,
              base::ByteView companionPublicKey, cspopaque::Binding binding,
              base::ByteView password, base::Random& random = base::SystemRandom());

  csplogin::LoginIntentBody& intent() { return intent_; }

  // Frame 0x31: the signed envelope of intent().
  base::Result<base::Bytes> Intent();
  // Frame 0x32: checks the offer against the intent last signed and the trusted
  // companion key (ErrUnexpectedCompanion).
  base::Error AcceptOffer(base::ByteView offer);
  // Frame 0x33.
  base::Result<base::Bytes> KE1();
  // Frame 0x34 in, frame 0x35 out: KE3; derives the transcript hash and keys and
  // opens the controller's channel end.
  base::Result<base::Bytes> KE3(base::ByteView ke2);

  // Login messages (plaintexts of secure records).
  base::Result<base::Bytes> AgentBind();                                            // Ba, record 0
  base::Error ReadCompanionBind(base::ByteView bc);                                 // Bc, record 0
  base::Result<base::Bytes> AgentFinished();                                        // Fa, record 1
  base::Result<csplogin::ReconciliationBody> ReadReconciliation(base::ByteView r);  // record 1
  base::Result<csplogin::ReadyMessage> ReadReady(base::ByteView y);                 // record 2
  base::Result<base::Bytes> AgentAck();                                             // Ka, record 2
  base::Result<csplogin::CommittedBody> ReadCommitted(base::ByteView committed);    // record 3

  // Seals a plaintext as one frame 0x36 and writes it; reads one frame 0x36 and
  // opens it.
  base::Error SendRecord(base::Writer& out, base::ByteView plaintext);
  base::Result<base::SecretBytes> ReceiveRecord(base::Reader& in);

  struct Outcome {
    csplogin::ReconciliationBody reconciliation;
    std::optional<csplogin::ReadyMessage> ready;       // absent after status 2
    std::optional<csplogin::CommittedBody> committed;  // absent after status 2
  };
  // The whole login over a stream: frames 0x31 to 0x35, then the secure records
  // up to the committed message (or up to a status-2 reconciliation, after which
  // the login ends).
  base::Result<Outcome> RunToCommitted(base::Reader& in, base::Writer& out);

  csplogin::SecureChannel* Channel() { return channel_.get(); }
  // Hands the controller's channel end over (to an ApplicationController).
  std::unique_ptr<csplogin::SecureChannel> TakeChannel() { return std::move(channel_); }
  const base::crypto::Digest64& TranscriptHash() const { return transcriptHash_; }
  const csplogin::Derived& Keys() const { return derived_; }
  const csplogin::LoginOfferBody& Offer() const { return offer_; }
  const base::Bytes& IntentBody() const { return intentBody_; }

 private:
  base::SecretBytes privateKey_;
  csplogin::LoginIntentBody intent_;
  base::Bytes companionPublicKey_;
  cspopaque::Binding binding_;
  OpaqueClient opaque_;
  base::Bytes intentBody_, intentSignature_;
  csplogin::LoginOfferBody offer_;
  base::Bytes offerBody_, offerSignature_;
  base::Bytes ke1_;
  base::crypto::Digest64 transcriptHash_{};
  csplogin::Derived derived_;
  std::unique_ptr<csplogin::SecureChannel> channel_;
  base::Bytes ba_, bc_, fa_, r_, y_, ka_;
};

}  // namespace testkit
