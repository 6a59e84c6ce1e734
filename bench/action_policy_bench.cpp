// The maintenance action policy's costs: reading a policy document and making
// a state (both load and validate the built-in agent registry afresh, so the
// bare registry load runs beside them as their floor), and one admission on a
// live state, which scans the registry the state loaded once. The whole
// per-call path of a channel's call action policy (two binding computations
// with their canonical request digests, admission, decision, consumption)
// runs beside one bare canonical request digest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "companion/agentapi/registry.h"
#include "companion/cspactionpolicy/policy.h"
#include "companion/cspapplication/digest.h"
#include "companion/cspapplicationlink/action_policy.h"
#include "companion/cspcontinuous/limit.h"

namespace {

using namespace std::chrono_literals;

// A document listing every operation of the registry.
std::string FullDocument(std::int64_t actions) {
  auto reg = agentapi::Load();
  std::vector<std::string> names;
  if (reg)
    for (const auto& op : reg->Operations) names.push_back(op.Name);
  std::sort(names.begin(), names.end());
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "\"" : ",\"") + name + "\"";
  return R"({"semantics":"telvora-maintenance-action-policy-v1","mode":"CONFIRM_ACTIONS",)"
         R"("operations":[)" +
         list + R"(],"remaining_ms":3600000,"remaining_actions":)" + std::to_string(actions) + "}";
}

base::ByteView View(const std::string& s) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::shared_ptr<cspactionpolicy::State> NewFullState(const cspactionpolicy::Snapshot& doc) {
  auto limit = cspcontinuous::NewLimit(3600s);
  if (!limit) return nullptr;
  auto state = cspactionpolicy::NewState(*limit, [] { return true; }, doc, {});
  return state ? *state : nullptr;
}

void BM_RegistryLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agentapi::Load());
}
BENCHMARK(BM_RegistryLoad)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state) {
  const std::string doc = FullDocument(10000);
  if (!cspactionpolicy::Decode(View(doc))) {
    state.SkipWithError("document refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(cspactionpolicy::Decode(View(doc)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

void BM_NewState(benchmark::State& state) {
  auto doc = cspactionpolicy::Decode(View(FullDocument(10000)));
  auto limit = cspcontinuous::NewLimit(3600s);
  if (!doc || !limit) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(cspactionpolicy::NewState(*limit, [] { return true; }, *doc, {}));
}
BENCHMARK(BM_NewState)->Unit(benchmark::kMicrosecond);

cspactionpolicy::CallBinding Binding(std::string op, std::int64_t n) {
  cspactionpolicy::CallBinding b;
  b.Channel.fill(1);
  b.RequestDigest.fill(2);
  b.RequestID = "request-" + std::to_string(n);
  b.Operation = std::move(op);
  return b;
}

// One fresh admission of the registry's last operation (the longest scan),
// decided and consumed; a new state replaces a spent one off the clock.
void BM_BeginAction(benchmark::State& state) {
  auto doc = cspactionpolicy::Decode(View(FullDocument(10000)));
  auto reg = agentapi::Load();
  if (!doc || !reg) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string op = reg->Operations.back().Name;
  const cspactionpolicy::Facts facts{.Active = true};
  auto live = NewFullState(*doc);
  std::int64_t n = 0;
  for (auto _ : state) {
    if (n == 10000) {
      state.PauseTiming();
      live = NewFullState(*doc);
      n = 0;
      state.ResumeTiming();
    }
    const auto binding = Binding(op, n++);
    auto begun = live->BeginAction(binding, facts);
    if (!begun || !begun->Admission) {
      state.SkipWithError("admission refused");
      return;
    }
    auto decided = begun->Admission->PrepareDecision("");
    benchmark::DoNotOptimize(decided && (*decided)->Consume(binding, facts));
  }
}
BENCHMARK(BM_BeginAction);

// A replay of an admitted call: found by its key, charging nothing.
void BM_BeginActionDuplicate(benchmark::State& state) {
  auto doc = cspactionpolicy::Decode(View(FullDocument(10000)));
  if (!doc) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto live = NewFullState(*doc);
  const cspactionpolicy::Facts facts{.Active = true};
  const auto binding = Binding("session_status", 0);
  if (!live || !live->BeginAction(binding, facts)) {
    state.SkipWithError("admission refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(live->BeginAction(binding, facts));
}
BENCHMARK(BM_BeginActionDuplicate);

constexpr std::int64_t kNowMS = 1'700'000'000'000;

cspapplication::BindingSnapshot ChannelSnapshot() {
  cspapplication::BindingSnapshot s;
  s.AttachmentID.fill(1);
  s.GrantVersion = 3;
  s.ConsentRecordHash.fill(2);
  s.EffectiveGrantHash.fill(3);
  s.BootGeneration.fill(4);
  s.ChannelSlotID.fill(5);
  s.ChannelGeneration = 6;
  s.AuthorizationExpiry = base::WallTime::FromUnixMillis(kNowMS + 3'600'000);
  return s;
}

const cspapplication::Deadline kDeadline{cspapplication::kDeadlineExecuteBy, kNowMS + 60'000};
constexpr const char* kArguments = R"({"detail":"full","limit":10})";

void BM_CanonicalRequestDigest(benchmark::State& state) {
  const auto s = ChannelSnapshot();
  for (auto _ : state)
    benchmark::DoNotOptimize(cspapplication::CanonicalRequestDigest(
        "session_status", kArguments, s.AttachmentID, s.GrantVersion, kDeadline));
}
BENCHMARK(BM_CanonicalRequestDigest);

// Prepare, Prepared and Consume of one allowed read through a channel's
// policy.
void BM_ActionPolicyCall(benchmark::State& state) {
  auto doc = cspactionpolicy::Decode(View(FullDocument(10000)));
  if (!doc) {
    state.SkipWithError("set-up failed");
    return;
  }
  const auto s = ChannelSnapshot();
  std::array<std::uint8_t, 32> channel{};
  channel.fill(9);
  auto now = [] { return base::WallTime::FromUnixMillis(kNowMS); };
  auto makePolicy = [&](std::shared_ptr<cspactionpolicy::State> st) {
    auto p = cspapplicationlink::NewActionPolicy(
        std::move(st), s, channel, now, [] { return true; }, nullptr);
    return p ? *p : nullptr;
  };
  auto live = NewFullState(*doc);
  auto policy = makePolicy(live);
  cspapplication::InternalCall call;
  call.Request.Operation = "session_status";
  call.CanonicalArguments = kArguments;
  call.AttachmentID = s.AttachmentID;
  call.GrantVersion = s.GrantVersion;
  call.ConsentRecordHash = s.ConsentRecordHash;
  call.EffectiveGrantHash = s.EffectiveGrantHash;
  call.BootGeneration = s.BootGeneration;
  call.ChannelSlotID = s.ChannelSlotID;
  call.ChannelGeneration = s.ChannelGeneration;
  call.Deadline = kDeadline;
  auto digest = cspapplication::CanonicalRequestDigest(call.Request.Operation, kArguments,
                                                       s.AttachmentID, s.GrantVersion, kDeadline);
  if (!policy || !digest) {
    state.SkipWithError("set-up failed");
    return;
  }
  call.CanonicalRequestDigest = *digest;
  const base::Context ctx = base::Context::Background();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (n == 10000) {
      state.PauseTiming();
      live = NewFullState(*doc);
      policy = makePolicy(live);
      n = 0;
      state.ResumeTiming();
    }
    call.Request.RequestID = "request-" + std::to_string(n++);
    auto prepared = policy->Prepare(ctx, call);
    if (!prepared) {
      state.SkipWithError("preparation refused");
      return;
    }
    benchmark::DoNotOptimize(policy->Prepared(prepared->Context, call));
    benchmark::DoNotOptimize(policy->Consume(prepared->Context, call));
    prepared->Release();
  }
}
BENCHMARK(BM_ActionPolicyCall);

}  // namespace
