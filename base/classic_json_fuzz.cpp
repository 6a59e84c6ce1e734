// The classic JSON reader on arbitrary text, with a writer round trip.
// Properties:
//   - whatever the reader accepts, the writer writes (all numbers read are
//     finite);
//   - the written text is valid UTF-8 without white space outside strings and
//     without a raw '<', '>' or '&';
//   - the written text reads back, and writing that again gives the same bytes
//     (the writer's form is a fixed point);
//   - a member found by exact name is also found ignoring case.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/classic_json.h"
#include "base/utf8.h"
#include "fuzz/support/input.h"

namespace {

using fuzzsupport::Require;

void CheckLookups(const base::ClassicValue& value) {
  if (const auto* object = value.AsObject()) {
    for (const auto& member : object->Members()) {
      Require(object->Find(member.name) != nullptr, "exact lookup misses a member");
      Require(object->Find(member.name, base::ClassicMatch::kIgnoreCase) != nullptr,
              "case-insensitive lookup misses a member");
      CheckLookups(member.value);
    }
  } else if (const auto* array = value.AsArray()) {
    for (const auto& item : *array) CheckLookups(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::ReadClassicJSON(text);
  if (!value) return 0;
  CheckLookups(*value);

  auto written = base::WriteClassicJSON(*value);
  Require(written.has_value(), "an accepted value cannot be written");
  Require(base::ValidUTF8(*written), "written text is not UTF-8");
  bool inString = false, escaped = false;
  for (char c : *written) {
    Require(c != '<' && c != '>' && c != '&', "raw < > or & written");
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else {
      Require(c != ' ' && c != '\n' && c != '\t' && c != '\r', "white space written");
      if (c == '"') inString = true;
    }
  }

  auto again = base::ReadClassicJSON(*written);
  Require(again.has_value(), "written text does not read back");
  auto rewritten = base::WriteClassicJSON(*again);
  Require(rewritten.has_value() && *rewritten == *written, "writing is not a fixed point");
  return 0;
}
