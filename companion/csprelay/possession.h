// The possession capability: the companion's identity key, held for one relay
// channel opening to prove possession of it.
//
// The capability copies the 64-byte Ed25519 private key (seed ‖ public key)
// and the binding it belongs to; the caller wipes its own copy at once. Close
// wipes the key for good; every opening closes its capability on every exit,
// so a capability never serves a second channel.
//
// Thread-safe: one lock serialises requesterBinding, sign and Close; sign
// holds it while signing, so a concurrent Close waits and never wipes the key
// under a running signature. Every failure is ErrChannelUnavailable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspidentity/binding.h"

namespace csprelay {

using Signature = std::array<std::uint8_t, 64>;

class PossessionCapability {
 public:
  ~PossessionCapability() { Close(); }
  PossessionCapability(const PossessionCapability&) = delete;
  PossessionCapability& operator=(const PossessionCapability&) = delete;

  // A copy of the held binding. Fails when ctx has ended or the capability is
  // closed.
  base::Result<cspidentity::Binding> requesterBinding(const base::Context& ctx);

  // The Ed25519 signature of a non-empty message. Fails when ctx has ended
  // (before or while signing: a finished signature is then wiped) or the
  // capability is closed.
  base::Result<Signature> sign(const base::Context& ctx, base::ByteView message);

  // Wipes and drops the key and the binding; final and idempotent.
  void Close();

 private:
  // Only NewPossessionCapability makes one, after its checks.
  PossessionCapability(base::SecretBytes privateKey, cspidentity::Binding binding)
      : private_(std::move(privateKey)), binding_(std::move(binding)) {}
  friend base::Result<std::shared_ptr<PossessionCapability>> NewPossessionCapability(
      base::ByteView privateKey, const cspidentity::Binding& binding);

  std::mutex mu_;
  base::SecretBytes private_;
  cspidentity::Binding binding_;
  bool closed_ = false;
};

// A new open capability for `binding`, which must validate, whose IdentityKey
// must equal (in constant time) the last 32 bytes of the 64-byte key. Copies
// both; the caller keeps and wipes its inputs.
base::Result<std::shared_ptr<PossessionCapability>> NewPossessionCapability(
    base::ByteView privateKey, const cspidentity::Binding& binding);

// Closes `capability` when it goes out of scope: every opening closes its
// capability on every exit.
struct CloseOnExit {
  const std::shared_ptr<PossessionCapability>& capability;
  ~CloseOnExit() {
    if (capability) capability->Close();
  }
};

}  // namespace csprelay
