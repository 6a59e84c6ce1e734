// The driver's two modes, each serving the open package until "close" or
// the end of standard input; each returns the program's exit status.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "companion/cspcompanionrecords/maintenance_instant.h"

namespace cspidentity {
struct Binding;
}  // namespace cspidentity

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace linkapi {
class Caller;
}  // namespace linkapi

namespace qsdriver {

class Commands;

// What both modes serve.
struct DriverRun {
  csplocalpackage::LocalPackage* pkg = nullptr;
  const cspidentity::Binding* companion = nullptr;  // the companion identity
  std::shared_ptr<Commands> commands;
  std::shared_ptr<linkapi::Caller> caller;      // the host's native caller
  std::function<void()> closeCaller;            // closes it
  cspcompanionrecords::MaintenanceInstant now;  // the consent's authorisation
  std::function<int()> closePackage;            // 0, or the failure's status
};

// "product": product attempts (driver_product.h).
int RunProduct(const DriverRun& run);

// "lan HOST PORT PASSWORD": the direct LAN host.
int RunDirectLAN(const DriverRun& run, const std::string& host, long port,
                 const std::string& password);

}  // namespace qsdriver
