// A complete join, both sides in one thread (the manager and the test agent:
// intent and offer, the Noise step, binds and the three key confirmations),
// beside its floor measured in the same iterations: the public-key work a
// join cannot do without, made with the same libsodium calls.
//
// The floor: 2 + 2 X25519 (each side's ephemeral key and its Diffie-Hellman),
// 4 Ed25519 signatures (intent, offer, both binds) and 5 verifications (the
// companion checks the intent, its own offer once more, and the agent's bind;
// the agent checks the offer and the companion's bind).
//
// Each iteration runs one join, one floor and the join's symmetric work (see
// SymmetricRig), in rotating order, and times each (bench/paired_timing.h);
// the counters give mean, p50 and p99 of join and floor per iteration (wall
// clock) and their ratios (also of the mean thread CPU time, which a loaded
// machine disturbs less). Run with --benchmark_repetitions=5 for the spread.
//
//   bench_join_floor --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "base/aead.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "base/random.h"
#include "bench/paired_timing.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspjoinflow/manager.h"
#include "testkit/join_agent.h"
#include "testkit/join_fixture.h"
#include "testkit/must.h"

namespace {

using base::Bytes;
using cspjoinflow::Time;

constexpr std::int64_t kNanosPerMilli = 1000000;

// The manager and the agent of BM_Join in join_bench.cpp, with the agent's key
// checked once as a long-lived agent would hold it.
struct JoinRig {
  testkit::JoinFixture fx;
  cspidentity::Binding agentBinding;
  std::unique_ptr<cspjoinflow::Manager> manager;
  base::crypto::Ed25519SigningKey agentKey =
      TESTKIT_MUST(base::crypto::Ed25519SigningKey::FromPrivateKey(fx.agentKey.privateKey.view()));
  Bytes grant = Bytes(32, 0x33);
  std::int64_t nowMs = static_cast<std::int64_t>(fx.intent.IssuedAtMS);

  JoinRig() {
    cspidentity::Realm realm(fx.intent.Realm);
    cspjoinflow::Config config;
    config.Companion = TESTKIT_MUST(cspidentity::NewBinding(
        realm, "companion", cspidentity::PublicID(123456789), "Workstation", 3,
        fx.companionKey.publicKey, base::WallTime::FromUnixMillis(nowMs - 3600000)));
    config.CompanionPrivate = fx.companionKey.privateKey.Clone();
    config.BootGeneration = Bytes(16, 7);
    config.MaximumPending = 64;
    config.AcceptNew = true;
    agentBinding = TESTKIT_MUST(cspidentity::NewBinding(
        realm, "agent", cspidentity::PublicID(987654321), fx.intent.AgentDisplayName,
        fx.intent.AgentGeneration, fx.agentKey.publicKey,
        base::WallTime::FromUnixMillis(static_cast<std::int64_t>(fx.intent.AgentRegisteredAtMS))));
    manager = TESTKIT_MUST(cspjoinflow::Manager::New(std::move(config)));
  }

  // One join up to the ready acknowledgement; false when a step failed.
  bool Run() {
    // Each join starts 601 s after the last, so the sweep has removed every
    // earlier session and the manager stays the size of one join.
    nowMs += 601000;
    Time now = Time::FromUnixNanos(nowMs * kNanosPerMilli);
    cspwire::JoinIntentBody intent = fx.intent;
    intent.IntentID = base::SystemRandom().Draw(32);
    intent.IssuedAtMS = static_cast<std::uint64_t>(nowMs);
    intent.ExpiresAtMS = intent.IssuedAtMS + 120000;
    testkit::JoinAgent agent(agentKey, std::move(intent));

    auto intentBytes = agent.Intent();
    if (!intentBytes) return false;
    auto accepted = manager->AcceptIntent(*intentBytes, agentBinding, grant, now);
    if (!accepted || agent.AcceptOffer(accepted->Offer)) return false;
    auto id = accepted->Summary.OfferID;
    auto m1 = agent.NoiseMessage1();
    if (!m1) return false;
    auto noise = manager->ConsumeNoiseMessage1(id, *m1, now);
    if (!noise || agent.ReadNoiseMessage2(noise->Message2)) return false;
    auto agentBind = agent.AgentBind();
    if (!agentBind) return false;
    auto bind = manager->VerifyAgentBind(id, *agentBind, now);
    if (!bind || agent.ReadCompanionBind(*bind)) return false;
    auto finished = agent.AgentFinished();
    if (!finished) return false;
    auto ready = manager->VerifyAgentFinished(id, *finished, now);
    if (!ready || agent.ReadCompanionReady(*ready)) return false;
    auto readyAck = agent.AgentReadyAck();
    if (!readyAck) return false;
    auto ack = manager->VerifyAgentReadyAck(id, *readyAck, now);
    if (!ack || ack->SAS != agent.SAS()) return false;
    benchmark::DoNotOptimize(ack->TranscriptHash);
    return true;
  }
};

// The floor's operations on messages of the join's sizes: the signed intent
// and offer (label and body, about 430 and 540 bytes) and a bind's input (its
// label and the 32-byte transcript hash).
struct FloorRig {
  unsigned char agentSk[crypto_sign_SECRETKEYBYTES], agentPk[crypto_sign_PUBLICKEYBYTES];
  unsigned char companionSk[crypto_sign_SECRETKEYBYTES], companionPk[crypto_sign_PUBLICKEYBYTES];
  Bytes intentMessage = Bytes(430, 0x5a);
  Bytes offerMessage = Bytes(540, 0x5b);
  Bytes bindMessage = Bytes(60, 0xa5);
  unsigned char intentSig[crypto_sign_BYTES], offerSig[crypto_sign_BYTES],
      bindSig[crypto_sign_BYTES];
  unsigned char peerPublic[crypto_scalarmult_BYTES];

  FloorRig() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(agentPk, agentSk);
    crypto_sign_keypair(companionPk, companionSk);
    crypto_sign_detached(intentSig, nullptr, intentMessage.data(), intentMessage.size(), agentSk);
    crypto_sign_detached(offerSig, nullptr, offerMessage.data(), offerMessage.size(), companionSk);
    crypto_sign_detached(bindSig, nullptr, bindMessage.data(), bindMessage.size(), agentSk);
    unsigned char e[crypto_scalarmult_SCALARBYTES];
    randombytes_buf(e, sizeof e);
    crypto_scalarmult_base(peerPublic, e);
  }

  void Ephemeral() {
    unsigned char e[crypto_scalarmult_SCALARBYTES], pub[crypto_scalarmult_BYTES],
        shared[crypto_scalarmult_BYTES];
    randombytes_buf(e, sizeof e);
    crypto_scalarmult_base(pub, e);
    benchmark::DoNotOptimize(crypto_scalarmult(shared, e, peerPublic));
    benchmark::DoNotOptimize(pub);
    benchmark::DoNotOptimize(shared);
  }

  static void Sign(const unsigned char* sk, const Bytes& message) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
    benchmark::DoNotOptimize(sig);
  }

  static void Verify(const unsigned char* sig, const Bytes& message, const unsigned char* pk) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, message.data(), message.size(), pk));
  }

  bool Run() {
    Ephemeral();  // agent
    Ephemeral();  // companion
    Sign(agentSk, intentMessage);
    Sign(companionSk, offerMessage);
    Sign(agentSk, bindMessage);                   // agent bind
    Sign(companionSk, bindMessage);               // companion bind
    Verify(intentSig, intentMessage, agentPk);    // by the companion
    Verify(offerSig, offerMessage, companionPk);  // checked again by the companion
    Verify(offerSig, offerMessage, companionPk);  // by the agent
    Verify(bindSig, bindMessage, agentPk);        // agent bind, by the companion
    Verify(bindSig, bindMessage, agentPk);        // companion bind, by the agent
    return true;
  }
};

// Not part of the floor: the symmetric work one join makes through the
// project's own wrappers (base/hash.h, base/aead.h, base/random.h), at the
// counts of one join (counted with callgrind) and on inputs of its sizes, so
// that the report can say how much of the distance to the floor it is. Per
// join: 6 HMAC-SHA-256 (the confirmation MACs), 32 one-shot SHA-256 (T0 for
// each side's prologue and transport, both transcripts, the intent body four
// times, 16 short ones: fingerprints and Noise hashes, and the 6 digests of
// earlier messages in the confirmations), 12 HKDF derivations (4 Noise key derivations, 6
// expansions, 2 extractions), 10 AEAD keys with 10 seals and 6 opens, and 5 draws from the system's
// random source.
struct SymmetricRig {
  Bytes key = Bytes(32, 0x11);
  Bytes t0 = Bytes(1054, 0x22);
  Bytes transcript = Bytes(1180, 0x23);
  Bytes body = Bytes(400, 0x24);
  Bytes shortInput = Bytes(64, 0x25);
  Bytes macInput = Bytes(100, 0x26);
  Bytes earlier = Bytes(300, 0x27);
  Bytes plaintext = Bytes(120, 0x28);
  Bytes nonce = Bytes(12, 0);
  Bytes sealed;
  base::crypto::Aead opener =
      TESTKIT_MUST(base::crypto::Aead::New(base::crypto::AeadAlgorithm::kChaCha20Poly1305, key));

  SymmetricRig() {
    sealed.resize(plaintext.size() + base::crypto::kAeadTagSize);
    if (opener.Seal(nonce, {}, plaintext, sealed)) std::abort();
  }

  bool Run() {
    using namespace base::crypto;
    for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(HmacSha256(key, macInput));
    for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(Sha256(t0));
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(Sha256(transcript));
    for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(Sha256(body));
    for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(Sha256(shortInput));
    for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(Sha256(earlier));
    for (int i = 0; i < 4; ++i)
      benchmark::DoNotOptimize(Hkdf(HashAlgorithm::kSha256, key, key, {}, 64));
    for (int i = 0; i < 6; ++i)
      benchmark::DoNotOptimize(HkdfExpand(HashAlgorithm::kSha256, key, shortInput, 32));
    for (int i = 0; i < 2; ++i)
      benchmark::DoNotOptimize(HkdfExtract(HashAlgorithm::kSha256, key, shortInput));
    Bytes out(plaintext.size() + kAeadTagSize), opened(plaintext.size());
    for (int i = 0; i < 10; ++i) {
      auto aead = Aead::New(AeadAlgorithm::kChaCha20Poly1305, key);
      if (!aead || aead->Seal(nonce, shortInput, plaintext, out)) return false;
    }
    for (int i = 0; i < 6; ++i)
      if (opener.Open(nonce, {}, sealed, opened)) return false;
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(base::SystemRandom().Draw(32));
    return true;
  }
};

void BM_JoinBesideFloor(benchmark::State& state) {
  JoinRig join;
  FloorRig floor;
  SymmetricRig symmetric;
  bench::RunLegs(state, {{"join", [&] { return join.Run(); }},
                         {"floor", [&] { return floor.Run(); }},
                         {"symmetric", [&] { return symmetric.Run(); }}});
}
BENCHMARK(BM_JoinBesideFloor)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
