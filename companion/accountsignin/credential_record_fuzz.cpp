// The stored credential record's reader (the protected record's plaintext).
// Properties: an accepted record is at most 131072 bytes; its key is at most
// 4096 bytes (an empty key is a value the restore refuses, not a matter of
// form); writing it again gives a record that reads back to the same
// fields (the writer's form is canonical, so the second writing is equal to
// the first).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/accountsignin/credentials.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

using fuzzsupport::Require;

namespace {

// A record at the byte bound and one byte past it; each seed is checked to be
// what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string record =
      R"({"version":1,"issuer":"https://127.0.0.1:8443/realms/telvora-stage",)"
      R"("client_id":"telvora-stage-link","subject":"5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a",)"
      R"("key":"AQIDBAUGBw==","access":"eyJhbGciOiJSUzI1NiJ9.e30.sig","refresh":"r-token_1",)"
      R"("id":"","login_nonce":"n0nce","expires":1767225600,"refresh_pending":true})";
  const std::string at = fuzzsupport::SpacedTo(record, accountsignin::kMaxCredentialRecord);
  const std::string past = fuzzsupport::SpacedTo(record, accountsignin::kMaxCredentialRecord + 1);
  Require(accountsignin::decodeStoredCredentials(base::AsBytes(at)) &&
              !accountsignin::decodeStoredCredentials(base::AsBytes(past)),
          "bound seeds");
  seeds.Add("record-at-bound", base::AsBytes(at));
  seeds.Add("record-past-bound", base::AsBytes(past));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = accountsignin::decodeStoredCredentials(base::ByteView(data, size));
  if (!record) return 0;
  Require(size <= accountsignin::kMaxCredentialRecord, "bounded input");
  Require(record->Key.size() <= accountsignin::kMaxStoredDPoPKey, "key size");
  auto written = accountsignin::encodeStoredCredentials(*record);
  if (!written) return 0;  // escapes may make the written form longer than the bound
  auto back = accountsignin::decodeStoredCredentials(written->view());
  Require(back.has_value(), "written record reads back");
  Require(back->Access == record->Access && back->Refresh == record->Refresh &&
              back->ID == record->ID && back->Subject == record->Subject &&
              back->Issuer == record->Issuer && back->LoginNonce == record->LoginNonce &&
              back->Expires == record->Expires && back->RefreshPending == record->RefreshPending &&
              back->Version == record->Version &&
              back->Key.view().size() == record->Key.view().size(),
          "same fields");
  auto again = accountsignin::encodeStoredCredentials(*back);
  Require(again.has_value() && again->view().size() == written->view().size() &&
              std::equal(again->view().begin(), again->view().end(), written->view().begin()),
          "canonical writing");
  return 0;
}
