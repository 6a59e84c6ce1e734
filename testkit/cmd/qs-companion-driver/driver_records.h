// What the driver prints of the package's stored records.
#pragma once

namespace cspidentity {
struct Binding;
}  // namespace cspidentity

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace qsdriver {

// "opaque-setup-id HEX": the companion's newest stored OPAQUE setup (made
// when none is stored).
void PrintOpaqueSetup(csplocalpackage::LocalPackage& pkg, const cspidentity::Binding& companion);

// "issuance-record ..." for the package's connection issuance record.
void PrintIssuance(csplocalpackage::LocalPackage& pkg);

// "status2-records N": the status-2 recovery records in the vault.
void PrintStatus2(csplocalpackage::LocalPackage& pkg);

}  // namespace qsdriver
