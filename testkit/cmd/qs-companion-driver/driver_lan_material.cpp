#include "testkit/cmd/qs-companion-driver/driver_lan_ports.h"

#include "companion/cspbootstrap/bootstrap_testing.h"

namespace qsdriver {

std::shared_ptr<cspbootstrap::testing::Material> NewLANMaterial() {
  return std::make_shared<cspbootstrap::testing::Material>();
}

std::shared_ptr<const cspproductadmission::Admission> CompanionAdmission(
    cspbootstrap::testing::Material& material) {
  return std::make_shared<const cspproductadmission::Admission>(material.Companion());
}

}  // namespace qsdriver
