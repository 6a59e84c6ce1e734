// The join session manager as a state machine, driven by a sequence of
// operations the input spells. The first byte picks whether the intent
// announces a customer runtime policy; then each operation byte picks a step
// and how its input is made: by an honest test agent, sealed by the agent's
// transport from the fuzzer's plaintext (so the manager opens it and runs the
// message rules on it), or taken raw from the input. After every call the
// session's state is checked against a model of the protocol:
//   - a step succeeds only from its predecessor state and moves to its
//     successor; the decision and the hand-over likewise;
//   - a failed step fails the session (FAILED_CLOSED) or, for a refused
//     decision, denies it, except that a refused Noise message 1 for a consumed
//     offer, a refused hand-over and AbortOffer leave the state alone;
//   - a session that failed or was denied never becomes live again, and a
//     handed-over session stays OPAQUE_ENROLLING whatever is called on it;
//   - a policy frame is taken only when announced, once, while the SAS is
//     awaited, and the decision is refused until an announced policy arrived.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/cspjoin/transport.h"
#include "companion/cspjoinflow/manager.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "testkit/join_agent.h"
#include "testkit/join_fixture.h"

namespace {

using fuzzsupport::Require;
using namespace cspjoinflow;

const testkit::JoinFixture& Fixture() {
  static const testkit::JoinFixture fx;
  return fx;
}

enum Step {
  kIntent,
  kNoise,
  kBind,
  kFinished,
  kReadyAck,
  kConfirm,
  kTake,
  kPolicy,
  kPresentation,
  kAbort,
  kSteps
};

// The state a successful step leaves, and the one it needs.
constexpr State kBefore[] = {"",
                             kStateRendezvousPending,
                             kStateNoiseConsumed,
                             kStateAgentBound,
                             kStateAgentFinished,
                             kStateAwaitingSASAndLocalY,
                             kStateConsentConfirmed};
constexpr State kAfter[] = {
    kStateRendezvousPending,    kStateNoiseConsumed,    kStateAgentBound,     kStateAgentFinished,
    kStateAwaitingSASAndLocalY, kStateConsentConfirmed, kStateOpaqueEnrolling};

struct Run {
  Manager& manager;
  testkit::JoinAgent& agent;
  Time now;
  std::array<std::uint8_t, 32> offerID{};
  bool accepted = false;

  State Current() { return accepted ? manager.State(offerID).first : State(""); }
};

// Honest steps, then a step whose field is at its bound and a byte over: a
// plaintext the agent's transport seals (16368 bytes) and a raw intent frame
// (8192 bytes).
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  constexpr std::uint8_t kSealed = kSteps, kRaw = 2 * kSteps;
  auto field = [](std::size_t size) {
    base::Bytes out{static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    out.resize(2 + size, 0x46);
    return out;
  };
  for (std::size_t size : {cspjoin::kMaxTransportPlaintext, cspjoin::kMaxTransportPlaintext + 1}) {
    base::Bytes bind{0, kIntent, kNoise, static_cast<std::uint8_t>(kSealed + kBind)};
    base::Bytes f = field(size);
    bind.insert(bind.end(), f.begin(), f.end());
    seeds.Add("sealed-bind-" + std::to_string(size), bind);
    base::Bytes policy{1,
                       kIntent,
                       kNoise,
                       kBind,
                       kFinished,
                       kReadyAck,
                       static_cast<std::uint8_t>(kSealed + kPolicy)};
    policy.insert(policy.end(), f.begin(), f.end());
    seeds.Add("sealed-policy-" + std::to_string(size), policy);
  }
  for (std::size_t size : {std::size_t(8192), std::size_t(8193)}) {
    base::Bytes intent{0, static_cast<std::uint8_t>(kRaw + kIntent)};
    base::Bytes f = field(size);
    intent.insert(intent.end(), f.begin(), f.end());
    seeds.Add("raw-intent-" + std::to_string(size), intent);
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& fx = Fixture();
  fuzzsupport::Input in(data, size);
  const bool announcesPolicy = in.Byte() & 1;

  base::ScriptedRandom managerRandom(base::Bytes(256, 0x4D));
  Config config;
  config.Companion = fx.CompanionBinding();
  config.CompanionPrivate = fx.companionKey.privateKey.Clone();
  config.BootGeneration = base::Bytes(16, 7);
  config.MaximumPending = 4;
  config.AcceptNew = true;
  config.Random = &managerRandom;
  auto manager = Manager::New(std::move(config)).value();

  base::ScriptedRandom agentRandom(base::Bytes(64, 0x41));
  cspwire::JoinIntentBody intent = fx.intent;
  intent.IntentID = base::Bytes(32, 0x1D);
  if (announcesPolicy) intent.CustomerRuntimeVersion = 1;
  bool policyReceived = false;
  testkit::JoinAgent agent(fx.agentKey.privateKey.view(), intent, agentRandom);
  const cspidentity::Binding agentBinding = fx.AgentBinding();
  const base::Bytes grant(32, 0x33);
  Run run{*manager, agent,
          Time::FromUnixNanos(static_cast<std::int64_t>(fx.intent.IssuedAtMS) * 1000000)};

  for (int i = 0; i < 24 && !in.empty(); ++i) {
    const std::uint8_t op = in.Byte();
    const Step step = static_cast<Step>(op % kSteps);
    const int source = (op / kSteps) % 3;  // 0 honest, 1 sealed by the agent, 2 raw
    base::ByteView field = source == 0 ? base::ByteView() : in.Field();

    // The transport payload of a step: the agent's own message, or the input.
    auto payload = [&](auto honest) -> std::optional<base::Bytes> {
      if (source == 2) return base::ToBytes(field);
      auto made = source == 0 ? honest() : agent.Seal(field);
      if (!made) return std::nullopt;
      return *made;
    };

    const State before = run.Current();
    bool ok = false;
    bool refusalKeepsState = false;
    base::Error err;
    switch (step) {
      case kIntent: {
        auto encoded =
            source == 0 ? agent.Intent() : base::Result<base::Bytes>(base::ToBytes(field));
        if (!encoded) continue;
        auto r = manager->AcceptIntent(*encoded, agentBinding, grant, run.now);
        ok = r.has_value();
        if (ok && !run.accepted) {
          run.offerID = r->Summary.OfferID;
          run.accepted = true;
          if (source == 0) (void)agent.AcceptOffer(r->Offer);
        } else if (ok) {
          Require(r->Summary.OfferID == run.offerID, "repeated intent got another offer");
        }
        refusalKeepsState = true;  // no session is made or changed on error
        if (ok && before != "") refusalKeepsState = true, ok = false;  // a repeat is no step
        break;
      }
      case kNoise: {
        auto m1 =
            source == 0 ? agent.NoiseMessage1() : base::Result<base::Bytes>(base::ToBytes(field));
        if (!m1) continue;
        auto r = manager->ConsumeNoiseMessage1(run.offerID, *m1, run.now);
        ok = r.has_value();
        if (!ok) err = r.error();
        if (ok && source == 0) (void)agent.ReadNoiseMessage2(r->Message2);
        refusalKeepsState = !ok && base::Is(err, ErrOfferConsumed);
        break;
      }
      case kBind:
      case kFinished:
      case kReadyAck: {
        auto p = payload([&] {
          return step == kBind       ? agent.AgentBind()
                 : step == kFinished ? agent.AgentFinished()
                                     : agent.AgentReadyAck();
        });
        if (!p) continue;
        if (step == kReadyAck) {
          auto r = manager->VerifyAgentReadyAck(run.offerID, *p, run.now);
          ok = r.has_value();
          if (ok) Require(r->SAS == agent.SAS(), "SAS differs from the agent's");
        } else {
          auto r = step == kBind ? manager->VerifyAgentBind(run.offerID, *p, run.now)
                                 : manager->VerifyAgentFinished(run.offerID, *p, run.now);
          ok = r.has_value();
          if (ok && source == 0)
            (void)(step == kBind ? agent.ReadCompanionBind(*r) : agent.ReadCompanionReady(*r));
        }
        break;
      }
      case kConfirm: {
        if (source == 0)
          err = manager->ConfirmSASAndLocalY(run.offerID, agent.SAS(), "compared", run.now);
        else if (source == 1)
          err = manager->ConfirmSASAndLocalY(run.offerID, fuzzsupport::Text(field), "compared",
                                             run.now);
        else
          err = manager->ConfirmLocalYWithoutSASComparison(run.offerID, run.now);
        ok = !err;
        if (ok)
          Require(!announcesPolicy || policyReceived, "decision taken before the announced policy");
        break;
      }
      case kTake: {
        auto r = manager->TakeEnrollmentContext(run.offerID, run.now);
        ok = r.has_value();
        if (ok)
          Require(r->Transport != nullptr && r->TranscriptHash == agent.TranscriptHash(),
                  "hand-over without the join's transport and transcript");
        refusalKeepsState = true;
        break;
      }
      case kPolicy:
      case kPresentation: {
        auto p = payload([&] { return agent.Seal(base::Bytes{0}); });
        if (!p) continue;
        if (step == kPolicy) {
          ok = manager->ConsumeRuntimePolicyFrame(run.offerID, *p, run.now).has_value();
          if (ok) {
            Require(announcesPolicy && !policyReceived && before == kStateAwaitingSASAndLocalY,
                    "policy frame taken unannounced, twice or out of order");
            policyReceived = true;
          }
        } else {
          ok = manager->ConsumePresentationFrame(run.offerID, *p, run.now).has_value();
          Require(!ok, "presentation frame taken though the intent announced none");
        }
        break;
      }
      case kAbort: {
        err = manager->AbortOffer(run.offerID);
        ok = !err;
        if (before == kStateOpaqueEnrolling)
          Require(base::Is(err, ErrOwnershipTransferred), "handed-over session aborted");
        refusalKeepsState = true;
        break;
      }
      case kSteps:
        break;
    }

    const State after = run.Current();
    if (step == kAbort) {
      const bool ended = before == kStateFailedClosed || before == kStateDenied;
      if (ok)
        Require(ended ? after == before : after == kStateFailedClosed,
                "abort did not fail a live session, or changed an ended one");
      else
        Require(after == before, "refused abort changed the session");
      continue;
    }
    if (before == kStateOpaqueEnrolling) {
      Require(!ok || step == kIntent, "step succeeded on a handed-over session");
      Require(after == before, "handed-over session changed state");
      continue;
    }
    if (before == kStateFailedClosed || before == kStateDenied) {
      // An ended session never comes back and keeps the outcome it ended with.
      Require(!ok || step == kIntent, "step succeeded on an ended session");
      Require(after == before, "ended session changed its end state");
      continue;
    }
    if (!run.accepted) continue;  // nothing accepted yet: no session to look at
    if (ok && step == kPolicy) {
      Require(after == before, "policy frame changed the state");
    } else if (ok) {
      Require(static_cast<int>(step) <= kTake && before == kBefore[step] && after == kAfter[step],
              "step succeeded out of order or moved to the wrong state");
    } else if (refusalKeepsState) {
      Require(after == before, "refusal that keeps the session changed it");
    } else {
      Require(after == kStateFailedClosed || (step == kConfirm && after == kStateDenied),
              "failed step left the session live");
    }
  }
  manager->Close();
  return 0;
}
