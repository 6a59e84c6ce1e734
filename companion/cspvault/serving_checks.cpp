#include "companion/cspvault/serving_checks.h"

#include "companion/cspvault/store_errors.h"

namespace cspvault {

base::Error CheckServing(const Store& store, const RecordID& probe) {
  auto read = store.GetChecked(probe);
  return read ? base::Error() : read.error();
}

base::Result<ManifestPlaintext> ServingManifest(const Store& store, const RecordID& probe) {
  if (base::Error err = CheckServing(store, probe)) return base::Fail(err);
  ManifestPlaintext m = store.Manifest();
  // A vault closed between the two reads gives the zero manifest.
  if (m.TransactionGeneration == 0) {
    base::Error err = CheckServing(store, probe);
    return base::Fail(err ? err : ErrVaultClosed);
  }
  return m;
}

}  // namespace cspvault
