// Complete joins per second on one core: intent and offer, the Noise step,
// binds and the three key confirmations, with the manager and the test agent
// in one thread (the local decision is not part of it). The bound is the
// public-key work a join needs, measured in the same run: on the companion's
// side 2 X25519 operations, 2 Ed25519 signatures and 3 verifications (intent,
// offer re-check, agent bind); the agent does about as much again.
//
//   bench_join   compare BM_Join with 2 x BM_JoinPublicKeyWork
#include <benchmark/benchmark.h>

#include "base/ed25519.h"
#include "base/x25519.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspjoinflow/manager.h"
#include "testkit/join_agent.h"
#include "testkit/join_fixture.h"
#include "testkit/must.h"

namespace {

using base::Bytes;
using cspjoinflow::Time;

constexpr std::int64_t kMs = 1000000;

void BM_Join(benchmark::State& state) {
  testkit::JoinFixture fx;
  std::int64_t issued = static_cast<std::int64_t>(fx.intent.IssuedAtMS);
  cspidentity::Realm realm(fx.intent.Realm);
  cspjoinflow::Config config;
  config.Companion = TESTKIT_MUST(cspidentity::NewBinding(
      realm, "companion", cspidentity::PublicID(123456789), "Workstation", 3,
      fx.companionKey.publicKey, base::WallTime::FromUnixMillis(issued - 3600000)));
  config.CompanionPrivate = fx.companionKey.privateKey.Clone();
  config.BootGeneration = Bytes(16, 7);
  config.MaximumPending = 64;
  config.AcceptNew = true;
  auto agentBinding = TESTKIT_MUST(cspidentity::NewBinding(
      realm, "agent", cspidentity::PublicID(987654321), fx.intent.AgentDisplayName,
      fx.intent.AgentGeneration, fx.agentKey.publicKey,
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(fx.intent.AgentRegisteredAtMS))));
  auto manager = TESTKIT_MUST(cspjoinflow::Manager::New(std::move(config)));
  Bytes grant(32, 0x33);

  std::int64_t nowMs = issued;
  std::int64_t joins = 0;
  for (auto _ : state) {
    // Each join starts 601 s after the last, so the sweep has removed every
    // earlier session and the manager stays the size of one join.
    nowMs += 601000;
    Time now = Time::FromUnixNanos(nowMs * kMs);
    cspwire::JoinIntentBody intent = fx.intent;
    intent.IntentID = base::SystemRandom().Draw(32);
    intent.IssuedAtMS = static_cast<std::uint64_t>(nowMs);
    intent.ExpiresAtMS = intent.IssuedAtMS + 120000;
    testkit::JoinAgent agent(fx.agentKey.privateKey.view(), intent);

    auto accepted = manager->AcceptIntent(TESTKIT_MUST(agent.Intent()), agentBinding, grant, now);
    if (!accepted || agent.AcceptOffer(accepted->Offer)) {
      state.SkipWithError("intent refused");
      break;
    }
    auto id = accepted->Summary.OfferID;
    auto noise = manager->ConsumeNoiseMessage1(id, TESTKIT_MUST(agent.NoiseMessage1()), now);
    if (!noise || agent.ReadNoiseMessage2(noise->Message2)) {
      state.SkipWithError("Noise step failed");
      break;
    }
    auto bind = manager->VerifyAgentBind(id, TESTKIT_MUST(agent.AgentBind()), now);
    if (!bind || agent.ReadCompanionBind(*bind)) {
      state.SkipWithError("bind failed");
      break;
    }
    auto ready = manager->VerifyAgentFinished(id, TESTKIT_MUST(agent.AgentFinished()), now);
    if (!ready || agent.ReadCompanionReady(*ready)) {
      state.SkipWithError("finish failed");
      break;
    }
    auto ack = manager->VerifyAgentReadyAck(id, TESTKIT_MUST(agent.AgentReadyAck()), now);
    if (!ack || ack->SAS != agent.SAS()) {
      state.SkipWithError("ready ack failed");
      break;
    }
    benchmark::DoNotOptimize(ack->TranscriptHash);
    ++joins;
  }
  state.counters["joins/s"] =
      benchmark::Counter(static_cast<double>(joins), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Join)->Unit(benchmark::kMicrosecond);

// The public-key operations of one side of a join, nothing else.
void BM_JoinPublicKeyWork(benchmark::State& state) {
  testkit::JoinFixture fx;
  Bytes message(200, 0x5a);
  auto peer = base::crypto::X25519Generate(base::SystemRandom());
  auto sig = TESTKIT_MUST(base::crypto::Ed25519Sign(fx.agentKey.privateKey.view(), message));
  for (auto _ : state) {
    auto e = base::crypto::X25519Generate(base::SystemRandom());
    benchmark::DoNotOptimize(base::crypto::X25519(e.privateKey.view(), peer.publicKey));
    for (int i = 0; i < 2; ++i)
      benchmark::DoNotOptimize(
          base::crypto::Ed25519Sign(fx.companionKey.privateKey.view(), message));
    for (int i = 0; i < 3; ++i)
      benchmark::DoNotOptimize(base::crypto::Ed25519Verify(fx.agentKey.publicKey, message, sig));
  }
}
BENCHMARK(BM_JoinPublicKeyWork)->Unit(benchmark::kMicrosecond);

}  // namespace
