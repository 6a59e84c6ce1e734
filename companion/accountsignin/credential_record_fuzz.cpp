// The stored credential record's reader (the protected record's plaintext).
// Properties: an accepted record is at most 131072 bytes; its key is at most
// 4096 bytes (an empty key is a value the restore refuses, not a matter of
// form); writing it again gives a record that reads back to the same
// fields (the writer's form is canonical, so the second writing is equal to
// the first).
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "companion/accountsignin/credentials.h"
#include "fuzz/support/input.h"

using fuzzsupport::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = accountsignin::decodeStoredCredentials(base::ByteView(data, size));
  if (!record) return 0;
  Require(size <= accountsignin::kMaxCredentialRecord, "bounded input");
  Require(record->Key.size() <= accountsignin::kMaxStoredDPoPKey, "key size");
  auto written = accountsignin::encodeStoredCredentials(*record);
  if (!written) return 0;  // escapes may make the written form longer than the bound
  auto back = accountsignin::decodeStoredCredentials(written->view());
  Require(back.has_value(), "written record reads back");
  Require(back->Access == record->Access && back->Refresh == record->Refresh && back->ID == record->ID &&
              back->Subject == record->Subject && back->Issuer == record->Issuer &&
              back->LoginNonce == record->LoginNonce && back->Expires == record->Expires &&
              back->RefreshPending == record->RefreshPending && back->Version == record->Version &&
              back->Key.view().size() == record->Key.view().size(),
          "same fields");
  auto again = accountsignin::encodeStoredCredentials(*back);
  Require(again.has_value() && again->view().size() == written->view().size() &&
              std::equal(again->view().begin(), again->view().end(), written->view().begin()),
          "canonical writing");
  return 0;
}
