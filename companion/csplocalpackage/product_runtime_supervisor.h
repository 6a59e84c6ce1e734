// The runtime's companion supervisor, for the product paths that need no
// more of the runtime than that.
#pragma once

#include <memory>

namespace attachsupervisor {
class CompanionSupervisor;
}  // namespace attachsupervisor
namespace cspcompanionruntime {
class Runtime;
}  // namespace cspcompanionruntime

namespace csplocalpackage {

// The supervisor of `runtime`; none without a runtime.
std::shared_ptr<attachsupervisor::CompanionSupervisor> productRuntimeSupervisor(
    const std::shared_ptr<cspcompanionruntime::Runtime>& runtime);

}  // namespace csplocalpackage
