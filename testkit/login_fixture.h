// Valid login intent and offer bodies with their keys, for tests and benchmarks.
#pragma once

#include "base/ed25519.h"
#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/csplogin/login.h"

namespace testkit {

struct LoginFixture {
  // Deterministic keys and values drawn from a scripted random source. The
  // intent carries no hints and no recovery reference.
  LoginFixture();

  base::ScriptedRandom random;
  base::crypto::Ed25519KeyPair agentKey;
  base::crypto::Ed25519KeyPair companionKey;
  base::crypto::Ed25519KeyPair otherKey;
  csplogin::LoginIntentBody intent;
  csplogin::LoginOfferBody offer;  // valid answer to `intent` as marshalled

  // Recomputes offer.LoginIntentBodySHA256 after `intent` was changed.
  void RebindOffer();
  base::Bytes IntentBody() const;
  base::Bytes SignIntentBody(base::ByteView body) const;
  base::Bytes SignWithOtherKey(base::ByteView body, std::string_view label) const;
  // The signed intent envelope of `intent`.
  base::Bytes IntentEnvelope() const;
};

}  // namespace testkit
