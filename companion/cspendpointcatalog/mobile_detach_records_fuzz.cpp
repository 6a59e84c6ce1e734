// Arbitrary bytes as a stored mobile detach record. The first byte picks the
// record: 0 state, 1 audit, 2 audit index, 3 consumption; the rest is the
// plaintext. Whatever decodes exactly must re-encode to the same bytes, and
// its checks must answer without failing.
//
// Run with -max_len=65521 (the vault's largest plaintext and the selector).
#include <cstddef>
#include <cstdint>

#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/records_fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cspendpointcatalog;
  using fuzzing::DecodeSame;
  if (size == 0) return 0;
  const base::ByteView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      MobileDetachStateRecord s;
      if (DecodeSame(input, s)) (void)ValidateMobileDetachState(s);
      break;
    }
    case 1: {
      MobileDetachAuditRecord a;
      if (DecodeSame(input, a)) (void)ValidateMobileDetachAudit(a);
      break;
    }
    case 2: {
      MobileDetachAuditIndex i;
      if (DecodeSame(input, i)) (void)ValidateMobileDetachAuditIndex(i, i.IndexGeneration);
      break;
    }
    case 3: {
      MobileDetachConsumptionRecord c;
      if (DecodeSame(input, c)) (void)ValidateMobileDetachConsumption(c);
      break;
    }
  }
  return 0;
}
