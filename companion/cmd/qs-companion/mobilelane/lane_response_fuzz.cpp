// Feeds arbitrary lines to the lane's response decoder and checks that what
// it accepts is one strict object whose command, when present, reads again
// on its own, and whose raw result and payload are valid JSON values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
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
  mobilelane::mobileProductLaneResponse response;
  if (base::Error err = mobilelane::DecodeLaneResponse(line, response)) {
    Check(base::Is(err, mobilelane::ErrBinding));
    return 0;
  }
  std::map<std::string, cspwire::JSONRaw> members;
  Check(!cspwire::DecodeJSONObjectWithin(line, mobilelane::kMaxLineBytes, mobilelane::kMaxLineBytes,
                                         members));
  if (!response.Result.Text.empty()) Check(mobilelane::ValidJSONValue(response.Result.Text));
  if (response.Command) {
    if (!response.Command->Payload.Text.empty())
      Check(mobilelane::ValidJSONValue(response.Command->Payload.Text));
    // The command's text, found under its own name, reads again alone.
    for (const auto& [name, value] : members) {
      if (!cspwire::jsondetail::EqualIgnoringASCIICase(name, "command") || value.Text == "null")
        continue;
      mobilelane::mobileProductLaneCommand again;
      Check(!cspwire::DecodeJSONObjectWithin(value.Text, value.Text.size(), value.Text.size(),
                                             again));
      Check(again.CommandID == response.Command->CommandID && again.Kind == response.Command->Kind);
    }
  }
  (void)mobilelane::mobileProductLaneSequenceID(response.RequestID, "target");
  return 0;
}
