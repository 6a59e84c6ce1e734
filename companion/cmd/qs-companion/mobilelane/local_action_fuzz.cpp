// Feeds arbitrary lines to the local action scan and checks that whatever it
// accepts has exactly the eight members and a request identifier that is
// "local:" and the decimal sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)mobilelane::LooksLikeLocalAction(line);
  auto action = mobilelane::ScanLocalAction(line);
  if (!action) {
    Check(base::Is(action.error(), mobilelane::ErrLocalAction));
    return 0;
  }
  Check(cspwire::RequireJSONObjectFields(
            line, mobilelane::kMaxLineBytes,
            {"version", "type", "session_id", "control_epoch", "sequence", "request_id", "kind",
             "expected_admission_generation"})
            .ok());
  Check(action->Sequence != 0);
  Check(action->RequestID == "local:" + std::to_string(action->Sequence));
  Check(action->Kind == "park" || action->Kind == "resume");
  Check(mobilelane::LooksLikeLocalAction(line));
  return 0;
}
