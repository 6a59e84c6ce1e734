// Exact decoding of arbitrary bytes into several record types. Whatever is
// accepted must re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <map>

#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"
#include "companion/cspwire/join.h"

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
    return cspwire::CborRecord(Field<&Mixed::Signed>(1), Field<&Mixed::List>(2, cspwire::kOmitEmpty),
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
void Check(base::ByteView data) {
  T value;
  if (cspwire::UnmarshalExact(data, value)) return;
  auto again = cspwire::Marshal(value);
  if (!again || base::Bytes(data.begin(), data.end()) != *again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  Check<cspwire::Envelope>(input);
  Check<cspwire::JoinIntentBody>(input);
  Check<cspwire::JoinOfferBody>(input);
  Check<Mixed>(input);
  Check<Named>(input);
  Check<std::vector<std::vector<std::uint64_t>>>(input);
  if (size > 0) (void)cspwire::DecodeJoinIntent(input);
  return 0;
}
