// Arbitrary bytes as a stored enrollment state record. Whatever the exact
// decoder accepts must re-encode to the same bytes.
//
// Run with -max_len=65520 (the vault's largest plaintext).
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/record_id.h"
#include "fuzz/support/seeds.h"

namespace {

// A post-join record with every key written, grown by its registration
// answer to the vault's largest plaintext.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  using namespace cspsupervisor;
  using Blob = vaultEnrollmentState::Blob;
  vaultEnrollmentState s;
  s.Domain = std::string(kEnrollmentStateKind.Domain);
  s.AttachmentID = Blob(base::Bytes(32, 0xA1));
  s.BootGeneration = Blob(base::Bytes(16, 0xB0));
  s.EnrollmentID = Blob(base::Bytes(32, 0xE1));
  s.OfferID = Blob(base::Bytes(32, 0x0F));
  s.State = std::string(kStateAwaitingAgentAck);
  s.ConsentRecordHash = Blob(base::Bytes(32, 0xC1));
  s.UploadHash = Blob(base::Bytes(32, 0x01));
  s.ReceiptHash = Blob(base::Bytes(32, 0x02));
  s.AckDeadlineMS = 1767225900000;
  s.TranscriptHash = Blob(base::Bytes(32, 0x7A));
  s.RegistrationRequest = Blob(base::Bytes(16384, 0x51));
  s.RouteSet = Blob(base::Bytes(9216, 0x52));
  s.RouteSetSHA256 = Blob(base::Bytes(32, 0x53));
  s.EnrollmentContext = Blob(base::Bytes(1024, 0x54));
  s.PreparedBinding = Blob(base::Bytes(6144, 0x55));
  s.ArtifactAuthority = Blob(base::Bytes(1024, 0x56));
  s.WaitingObservation = Blob(base::Bytes(1024, 0x57));
  constexpr std::size_t kLargestPlaintext = 65520;
  s.RegistrationResponse = Blob(base::Bytes(1, 0x58));
  const std::size_t base = cspwire::Marshal(s).value().size();
  // One byte's head grows by two once the string is 256 bytes or more.
  s.RegistrationResponse = Blob(base::Bytes(kLargestPlaintext - base - 1, 0x58));
  seeds.Add("post-join-largest", cspwire::Marshal(s).value());
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cspsupervisor;
  cspvault::LoadedRecord loaded;
  loaded.AAD.Purpose = cspvault::Purpose("attachment_state");
  loaded.AAD.SchemaVersion = 1;
  loaded.Plaintext = base::SecretBytes(base::ByteView(data, size));
  auto state = decodeEnrollmentState(loaded);
  if (!state) return 0;
  auto again = cspwire::Marshal(*state);
  if (!again || base::Bytes(data, data + size) != *again) __builtin_trap();
  (void)state->HasRouteSet();
  return 0;
}
