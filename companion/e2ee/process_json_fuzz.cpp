// The core dispatcher's readings of the core's output lines: the lenient
// object with its raw member spans (every span lies inside the text and reads
// again as JSON), each object member read from it, and the exact object.
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/e2ee/process_json.h"
#include "fuzz/support/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzsupport::Text(base::ByteView(data, size));
  (void)e2ee::ExactObject::Read(text);
  auto object = base::ReadClassicObject(text);
  auto lenient = e2ee::LenientObject::Read(text);
  fuzzsupport::Require(object.has_value() == lenient.has_value(), "both readings agree");
  if (!lenient) return 0;
  for (const auto& member : object->Members()) {
    const std::string_view raw = lenient->Raw(member.name);
    fuzzsupport::Require(base::ReadClassicJSON(raw).has_value(), "raw span is one value");
    if (auto inner = lenient->Member(member.name)) (void)inner->Raw("type");
  }
  return 0;
}
