// Feeds arbitrary bytes as call arguments and as a canonical result to the
// schema checks. Nothing may crash or run away; a check is a pure function of
// its input (the same bytes give the same answer twice), and nothing above the
// reader's byte bound is accepted.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "companion/agentapi/registry.h"
#include "companion/cspapplication/json.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using fuzzsupport::Require;
using fuzzsupport::SpacedTo;

// Operation names, as the registry lists them (not their schema names).
constexpr std::string_view kOperations[] = {"companion_exec_run", "mobile_companion_start",
                                            "endpoint_events_poll"};

const agentapi::Registry& TheRegistry() {
  static const agentapi::Registry reg = [] {
    auto r = agentapi::Load();
    if (!r) __builtin_trap();
    return *r;
  }();
  return reg;
}

// `json` (an object ending in "}") with a string member `member` added, so
// that the whole is `size` bytes.
std::string PaddedTo(std::string json, std::string_view member, std::size_t size) {
  json.pop_back();
  json += ",\"" + std::string(member) + "\":\"";
  json += std::string(size - json.size() - 2, 'x');
  return json + "\"}";
}

// Accepted texts (the hand-made seeds hold more), those at the reader's byte
// bound also one byte past it; each seed is checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const agentapi::Registry& reg = TheRegistry();
  constexpr std::size_t kBound = cspapplication::kMaxJSONBytes;
  const std::string start =
      R"({"platform":"linux","console_start":true,"ocr_layout_detection":false,)"
      R"("artifact_source":"lan","return_profile":"direct_lan","target_network":"office",)"
      R"("internet_sharing":false,"authorization_mode":"bounded",)"
      R"("capabilities":["exec.run","fs.read"],"lifetime_seconds":3600,)"
      R"("keep_mobile_connected":true})";
  const std::string failed =
      R"({"request_id":"r","state":"failed","error":{"code":"X","message":"m","retryable":false,)"
      R"("effect":"unknown"},"context_delta":{"state_revision":1,)"
      R"("observed_at":"2026-01-02T03:04:05.5+01:00"}})";
  auto arguments = [&](std::string_view op) {
    return [&reg, op](const std::string& text) { return !reg.ValidateArguments(op, text); };
  };
  auto response = [](const std::string& text) {
    return !agentapi::ValidateContract("response", text);
  };
  const struct {
    const char* name;
    std::string text;
    std::function<bool(const std::string&)> accepts;
  } rows[] = {
      {"exec-run-at-bound", PaddedTo(R"({"mode":"shell","command":"ls"})", "stdin", kBound),
       arguments(kOperations[0])},
      {"start", start, arguments(kOperations[1])},
      {"start-at-bound", SpacedTo(start, kBound), arguments(kOperations[1])},
      {"poll-at-bound", SpacedTo(R"({"after_event_sequence":0,"limit":128})", kBound),
       arguments(kOperations[2])},
      {"failed-at-bound", SpacedTo(failed, kBound), response},
  };
  for (const auto& row : rows) {
    Require(row.accepts(row.text), "seed accepted");
    seeds.Add(row.name, base::AsBytes(row.text));
    if (row.text.size() == kBound) {
      const std::string past = SpacedTo(row.text, kBound + 1);
      Require(!row.accepts(past), "seed past the bound refused");
      std::string name = row.name;
      seeds.Add(name.replace(name.find("-at-bound"), 9, "-past-bound"), base::AsBytes(past));
    }
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const agentapi::Registry& reg = TheRegistry();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool inBound = size <= cspapplication::kMaxJSONBytes;
  for (std::string_view op : kOperations) {
    const bool accepted = !reg.ValidateArguments(op, text);
    Require(accepted == !reg.ValidateArguments(op, text), "same answer twice");
    Require(!accepted || inBound, "arguments accepted past the bound");
  }
  const bool completed = !reg.ValidateCompletedResponse("endpoint_events_poll", text);
  Require(!completed || inBound, "result accepted past the bound");
  const bool response = !agentapi::ValidateContract("response", text);
  Require(!response || inBound, "response accepted past the bound");
  return 0;
}
