// The "events" result as the file service may send it: arbitrary text read
// by the classic JSON reader and decoded as events. Properties: decoding
// never fails for a null result; a decoded list has one event per element;
// a stage number is 0 to 4.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filebridge/internal/filetransfer/virtualfilepipe/service_event.h"
#include "fuzz/support/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Require;
  auto value = base::ReadClassicJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto events = virtualfilepipe::DecodeServiceEvents(*value);
  if (value->IsNull()) Require(events && events->empty(), "null result is not empty");
  if (events && value->AsArray() != nullptr)
    Require(events->size() == value->AsArray()->size(), "an element lost");
  if (events)
    for (const auto& e : *events) {
      const int stage = virtualfilepipe::StageNumber(e.State);
      Require(stage >= 0 && stage <= 4, "stage out of range");
    }
  return 0;
}
