// Arbitrary bytes as a stored supervisor record. The first byte picks the
// reader: 0 consent record, 1 journal record, 2 idempotency index, 3 owner
// quota, 4 consent audit, 5 channel slot, 6 enrollment state, 7 reconciliation
// clean-up intent; the rest is the plaintext. Whatever a reader accepts must
// re-encode to the same bytes, and the checks that follow must answer without
// failing.
//
// Run with -max_len=65521 (the vault's largest plaintext and the selector).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/enrollment_graph.h"
#include "companion/cspsupervisor/login_graph.h"
#include "companion/cspsupervisor/reconcile_records.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_records.h"

namespace {

void Same(base::ByteView input, const base::Result<base::Bytes>& again) {
  if (!again || base::Bytes(input.begin(), input.end()) != *again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cspsupervisor;
  if (size == 0) return 0;
  const base::ByteView input(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      ConsentRecord record;
      if (unmarshalConsentRecordExact(input, record)) return 0;
      Same(input, cspwire::Marshal(record));
      (void)validateConsentRecordMetadata(
          consentRecordID(record.AttachmentID, record.BootGeneration), record);
      (void)consentRecordDigest(input);
      break;
    }
    case 1: {
      cspvault::LoadedRecord loaded;
      loaded.AAD.Purpose = cspvault::Purpose("operation_journal");
      loaded.AAD.SchemaVersion = 6;
      loaded.Plaintext = base::SecretBytes(input);
      auto op = decodeVaultOperation(loaded);
      if (!op) return 0;
      if (validateOperationRecordStructure(*op)) __builtin_trap();
      Same(input, cspwire::Marshal(*op));
      break;
    }
    case 2: {
      auto index = decodeOperationIndex(input);
      if (index) Same(input, cspwire::Marshal(*index));
      break;
    }
    case 3: {
      auto quota = decodeOperationQuota(input);
      if (quota) Same(input, cspwire::Marshal(*quota));
      break;
    }
    case 5: {
      vaultChannelSlot slot;
      if (!cspwire::UnmarshalExact(input, slot)) Same(input, cspwire::Marshal(slot));
      break;
    }
    case 6: {
      cspvault::LoadedRecord loaded;
      loaded.AAD.Purpose = cspvault::Purpose("attachment_state");
      loaded.AAD.SchemaVersion = 1;
      loaded.Plaintext = base::SecretBytes(input);
      auto state = decodeEnrollmentState(loaded);
      if (!state) return 0;
      Same(input, cspwire::Marshal(*state));
      (void)validateEnrollmentStateRecordMetadata(
          enrollmentStateID(state->AttachmentID, state->BootGeneration), *state);
      break;
    }
    case 7: {
      ReconcileID id{};
      id.fill(0x11);
      auto intent = decodePreparedReconciliationCleanup(input, id);
      if (!intent) return 0;
      preparedReconciliationCleanupRecord record;
      if (cspwire::UnmarshalExact(input, record)) __builtin_trap();
      Same(input, cspwire::Marshal(record));
      if (intent->Attachments.size() > kMaxCleanupAttachments ||
          intent->Tombstones.size() > kMaxCleanupTombstones ||
          !std::ranges::is_sorted(intent->Attachments))
        __builtin_trap();
      break;
    }
    default: {
      vaultConsentAudit audit;
      if (!cspwire::UnmarshalExact(input, audit)) Same(input, cspwire::Marshal(audit));
      break;
    }
  }
  return 0;
}
