// Feeds arbitrary bytes to the bounded I-JSON reader and checks the canonical
// writer on whatever it accepts: the canonical text reads back, and writing it
// again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/cspapplication/json.h"
#include "fuzz/support/seeds.h"

namespace {

namespace ca = cspapplication;

std::string Array(std::size_t elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements; ++i) out += i ? ",0" : "0";
  return out + "]";
}

std::string Object(std::size_t members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members; ++i)
    out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
  return out + "}";
}

std::string Nested(int containers) {
  return std::string(static_cast<std::size_t>(containers), '[') +
         std::string(static_cast<std::size_t>(containers), ']');
}

// Texts at each of the reader's bounds (bytes, elements, members, nesting)
// and one past it; each seed is checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string object = R"({"a":[1,2.5e3,"\u00e9"],"b":{"c":null}})";
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } rows[] = {
      {"bytes-at-bound", fuzzsupport::SpacedTo(object, ca::kMaxJSONBytes), true},
      {"bytes-past-bound", fuzzsupport::SpacedTo(object, ca::kMaxJSONBytes + 1), false},
      {"most-elements", Array(ca::kMaxJSONArrayElements), true},
      {"past-most-elements", Array(ca::kMaxJSONArrayElements + 1), false},
      {"most-members", Object(ca::kMaxJSONObjectMembers), true},
      {"past-most-members", Object(ca::kMaxJSONObjectMembers + 1), false},
      {"deepest", Nested(ca::kMaxJSONContainerDepth), true},
      {"past-deepest", Nested(ca::kMaxJSONContainerDepth + 1), false},
  };
  for (const auto& row : rows) {
    if (bool(ca::parseJSON(row.text)) != row.accepted) {
      std::fprintf(stderr, "seed %s is not what its name says\n", row.name);
      std::abort();
    }
    seeds.Add(row.name, base::AsBytes(row.text));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The exact-integer rule only ever refuses more.
  auto exact = cspapplication::parseJSON(text, cspapplication::IntegerRule::kExactIntegers);
  auto value = cspapplication::parseJSON(text);
  if (exact && !value) __builtin_trap();
  if (!value) return 0;
  std::string canonical;
  cspapplication::appendJCS(canonical, *value);
  // Numbers can grow in their canonical form ("1e20" has 21 digits), past the
  // reader's byte bound.
  if (canonical.size() > cspapplication::kMaxJSONBytes) return 0;
  auto again = cspapplication::parseJSON(canonical);
  if (!again) __builtin_trap();
  std::string twice;
  cspapplication::appendJCS(twice, *again);
  if (twice != canonical) __builtin_trap();
  if (value->kind == cspapplication::jsonKind::kObject) {
    auto arguments = cspapplication::CanonicalizeArguments(text);
    if (!arguments || *arguments != canonical) __builtin_trap();
  }
  return 0;
}
