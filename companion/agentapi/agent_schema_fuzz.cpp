// Feeds arbitrary bytes as call arguments and as a canonical result to the
// schema checks. Nothing may crash or run away, and a check is a pure
// function of its input: the same bytes give the same answer twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion/agentapi/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const agentapi::Registry reg = [] {
    auto r = agentapi::Load();
    if (!r) __builtin_trap();
    return *r;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view op : {"companion_exec_run", "companion_start", "endpoint_events_poll"}) {
    const bool first = !reg.ValidateArguments(op, text);
    if (first != !reg.ValidateArguments(op, text)) __builtin_trap();
  }
  (void)reg.ValidateCompletedResponse("endpoint_events_poll", text);
  (void)agentapi::ValidateContract("response", text);
  return 0;
}
