// Checking the largest call the reader admits against its arguments schema:
// "companion_exec_run" arguments of about 60000 bytes (256 command strings
// and a long stdin, the schema reaching "stdout_policy" through "$ref"),
// beside one bounded parse of the same bytes, the floor of every check.
// And a small failed call response against the built-in contract, beside the
// parse of that response, its floor (the contract is read once, not per
// check).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "companion/agentapi/registry.h"
#include "companion/agentapi/schema.h"
#include "companion/cspapplication/json.h"

namespace {

std::string largestExecRun() {
  std::string s = R"({"mode":"argv","command":[)";
  for (int i = 0; i < 256; ++i) {
    if (i) s += ',';
    s += '"' + std::string(150, static_cast<char>('a' + i % 26)) + '"';
  }
  s +=
      R"(],"cwd":"/tmp","timeout_ms":300000,"stdout":{"inline_max_bytes":32768,"overflow":"artifact","artifact_max_bytes":1048576},"stdin":")";
  s += std::string(59900 - s.size(), 'x');
  s += "\"}";
  return s;
}

void BM_ValidateExecRunArguments(benchmark::State& state) {
  auto reg = agentapi::Load();
  if (!reg) {
    state.SkipWithError("registry did not load");
    return;
  }
  const std::string args = largestExecRun();
  if (reg->ValidateArguments("companion_exec_run", args)) {
    state.SkipWithError("arguments rejected");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(reg->ValidateArguments("companion_exec_run", args));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_ValidateExecRunArguments);

void BM_ParseExecRunArguments(benchmark::State& state) {
  const std::string args = largestExecRun();
  for (auto _ : state) benchmark::DoNotOptimize(cspapplication::parseJSON(args));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_ParseExecRunArguments);

constexpr std::string_view kFailedResponse =
    R"({"request_id":"r","state":"failed","error":{"code":"X","message":"m","retryable":false,)"
    R"("effect":"unknown"},"context_delta":{"state_revision":1,)"
    R"("observed_at":"2026-01-02T03:04:05.5+01:00"}})";

void BM_ValidateContractResponse(benchmark::State& state) {
  if (agentapi::ValidateContract("response", kFailedResponse)) {
    state.SkipWithError("response rejected");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(agentapi::ValidateContract("response", kFailedResponse));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFailedResponse.size()));
}
BENCHMARK(BM_ValidateContractResponse);

void BM_ParseContractResponse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cspapplication::parseJSON(kFailedResponse));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFailedResponse.size()));
}
BENCHMARK(BM_ParseContractResponse);

}  // namespace
