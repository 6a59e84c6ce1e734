// Exact decoding of arbitrary bytes into several record types, against an
// independent reader of deterministic CBOR written from the RFC: whatever any
// record type accepts must be exactly one deterministic item to that reader
// too (the codec's own re-encoding check cannot catch a rule that its encoder
// and decoder break alike).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>

#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"
#include "companion/cspwire/join.h"
#include "fuzz/support/cbor_check.h"

namespace {

struct Mixed {
  std::int64_t Signed = 0;
  std::vector<base::NullableBytes> List;
  std::optional<std::vector<std::string>> Texts;
  std::map<std::uint64_t, bool> Flags;
  std::array<std::uint8_t, 4> Fixed{};
  double Ratio = 0;
  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&Mixed::Signed>(1), Field<&Mixed::List>(2, cspwire::kOmitEmpty),
        Field<&Mixed::Texts>(3), Field<&Mixed::Flags>(4, cspwire::kOmitEmpty),
        Field<&Mixed::Fixed>(5), Field<&Mixed::Ratio>(6, cspwire::kOmitEmpty));
  }
};

struct Named {
  std::string Alpha;
  std::uint64_t Beta = 0;
  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&Named::Beta>("beta"), Field<&Named::Alpha>("alpha"));
  }
};

template <typename T>
void Check(base::ByteView data, bool deterministic) {
  T value;
  if (cspwire::UnmarshalExact(data, value)) return;
  if (!deterministic) {
    std::fprintf(stderr, "fuzz property broken: accepted bytes are not one deterministic item\n");
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  const bool deterministic = fuzzsupport::DeterministicCbor::IsOneItem(input);
  Check<cspwire::Envelope>(input, deterministic);
  Check<cspwire::JoinIntentBody>(input, deterministic);
  Check<cspwire::JoinOfferBody>(input, deterministic);
  Check<Mixed>(input, deterministic);
  Check<Named>(input, deterministic);
  Check<std::vector<std::vector<std::uint64_t>>>(input, deterministic);
  if (size > 0) (void)cspwire::DecodeJoinIntent(input);
  return 0;
}
