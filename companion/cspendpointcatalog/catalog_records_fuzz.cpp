// Arbitrary bytes as a stored endpoint catalog record. The first byte picks
// the record: 0 catalog state, 1 event chunk, 2 lifecycle registry, 3
// confirmation journal; the rest is the plaintext. Whatever decodes exactly
// must re-encode to the same bytes, and its checks must answer without
// failing.
//
// Run with -max_len=65521 (the vault's largest plaintext and the selector).
#include <cstddef>
#include <cstdint>

#include "companion/cspendpointcatalog/vault_records.h"
#include "companion/cspendpointcatalog/records_fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cspendpointcatalog;
  using fuzzing::DecodeSame;
  if (size == 0) return 0;
  const base::ByteView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      vaultCatalogState s;
      if (DecodeSame(input, s)) (void)validateVaultCatalogState(s);
      break;
    }
    case 1: {
      vaultEventChunk c;
      if (DecodeSame(input, c)) {
        (void)validateVaultChunk(c, c.AttachmentID, c.BootGeneration);
        (void)vaultChunkFinalEntries(c);
      }
      break;
    }
    case 2: {
      vaultLifecycleRegistry r;
      if (DecodeSame(input, r)) (void)validateVaultLifecycle(r);
      break;
    }
    case 3: {
      vaultConfirmationJournal j;
      if (DecodeSame(input, j)) (void)validateConfirmationJournal(j);
      break;
    }
  }
  return 0;
}
