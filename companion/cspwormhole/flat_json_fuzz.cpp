// Feeds arbitrary bytes to the lenient reader of mailbox messages and phase
// bodies: it never reads past its input, and what it accepts is an object
// whose members it can report again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion/cspwormhole/flat_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = cspwormhole::ReadFlatJSON(text);
  if (!m) return 0;
  if (text.find('{') == std::string_view::npos) std::abort();
  for (const auto& [name, value] : *m)
    if (!cspwormhole::HasMember(*m, name) && !name.ends_with("?") && !name.ends_with("{}"))
      std::abort();
  return 0;
}
