#include "companion/csplocalpackage/product_runtime_supervisor.h"

#include "companion/cspcompanionruntime/runtime.h"

namespace csplocalpackage {

std::shared_ptr<attachsupervisor::CompanionSupervisor> productRuntimeSupervisor(
    const std::shared_ptr<cspcompanionruntime::Runtime>& runtime) {
  return runtime ? runtime->supervisor() : nullptr;
}

}  // namespace csplocalpackage
