// What the driver's direct LAN host runs over: the test bootstrap material
// that admits the companion, and the open package's direct LAN ports (the
// package's own base under the real direct LAN ports).
#pragma once

#include <memory>

namespace cspbootstrap::testing {
struct Material;
}  // namespace cspbootstrap::testing

namespace cspcompanionruntime {
class DirectLANPorts;
}  // namespace cspcompanionruntime

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace cspproductadmission {
class Admission;
}  // namespace cspproductadmission

namespace qsdriver {

// Fresh test bootstrap material, and the admission of its companion.
std::shared_ptr<cspbootstrap::testing::Material> NewLANMaterial();
std::shared_ptr<const cspproductadmission::Admission> CompanionAdmission(
    cspbootstrap::testing::Material& material);

// The package's own direct LAN base; `pkg` must outlive it.
std::shared_ptr<cspcompanionruntime::DirectLANPorts> NewPackageLANBase(
    csplocalpackage::LocalPackage& pkg);

// The real direct LAN ports over `base`, which must outlive them.
std::shared_ptr<cspcompanionruntime::DirectLANPorts> NewRealLANPorts(
    cspcompanionruntime::DirectLANPorts& base);

}  // namespace qsdriver
