// Valid join intent and offer bodies with their keys, for tests and benchmarks.
#pragma once

#include <cstdint>

#include "base/ed25519.h"
#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspwire/join.h"

namespace testkit {

struct JoinFixture {
  // Deterministic keys and values drawn from a scripted random source; the
  // intent is issued at 2026-01-01, or at nowMS.
  JoinFixture();
  explicit JoinFixture(std::uint64_t nowMS);

  base::ScriptedRandom random;
  base::crypto::Ed25519KeyPair agentKey;
  base::crypto::Ed25519KeyPair companionKey;
  base::crypto::Ed25519KeyPair otherKey;
  cspwire::JoinIntentBody intent;  // valid, mode ENROLL
  cspwire::JoinOfferBody offer;    // valid answer to `intent` as marshalled

  base::Bytes SignIntentBody(base::ByteView body) const;
  base::Bytes SignWithOtherKey(base::ByteView body) const;
  // The signed intent envelope of `intent`.
  base::Bytes IntentEnvelope() const;

  // The public identity bindings that `offer` and `intent` describe.
  cspidentity::Binding CompanionBinding() const;
  cspidentity::Binding AgentBinding() const;
};

}  // namespace testkit
