#include "testkit/cmd/qs-companion-driver/driver_records.h"

#include <string>

#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionrecords/status2_recovery_record.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspvault/store.h"
#include "testkit/cmd/qs-companion-driver/driver_output.h"

namespace qsdriver {

void PrintOpaqueSetup(csplocalpackage::LocalPackage& pkg, const cspidentity::Binding& companion) {
  auto setup = cspcompanionrecords::loadOrCreateProductServerSetup(pkg.vault(), companion);
  if (!setup) {
    Print("error status: " + Escaped(setup.error().Message()));
    return;
  }
  Print("opaque-setup-id " + Hex(base::ByteView(setup->ID.data(), setup->ID.size())));
  cspcompanionrecords::clearProductServerSetup(&*setup);
}

void PrintIssuance(csplocalpackage::LocalPackage& pkg) {
  auto loaded = pkg.issuance().load();
  if (!loaded) {
    Print("issuance-record error " + Escaped(loaded.error().Message()));
    return;
  }
  if (!loaded->exists) {
    Print("issuance-record absent");
    return;
  }
  const auto& r = loaded->record;
  Print("issuance-record state=" + Escaped(r.State) + " id=" + Hex(r.ConnectionInfoID.view()) +
        " epoch=" + std::to_string(r.OwnerEpoch) + " revision=" + std::to_string(r.Revision) +
        " reason=" + (r.TerminalReason.empty() ? std::string("-") : Escaped(r.TerminalReason)));
}

void PrintStatus2(csplocalpackage::LocalPackage& pkg) {
  const cspvault::Purpose purpose{cspcompanionrecords::kStatus2RecoveryPurpose};
  std::size_t n = 0;
  const auto manifest = pkg.vault().Manifest();
  if (manifest.Entries)
    for (const auto& e : *manifest.Entries) n += e.Purpose == purpose;
  Print("status2-records " + std::to_string(n));
}

}  // namespace qsdriver
