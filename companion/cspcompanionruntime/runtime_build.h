// runtimeBuild: the runtime made step by step by newRuntime (the steps are
// listed in runtime_construction.cpp), in four files: the runtime's core
// parts there, the supervisor through its start and the clean-up replay in
// runtime_construction_supervisor.cpp, its endpoints in
// runtime_construction_endpoints.cpp, the start service, its link and the
// Mobile detach coordinator in runtime_construction_start.cpp (within the
// package; not part of its interface).
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "companion/cspcompanionruntime/runtime.h"

namespace attachsupervisor {
class CooperativeAdmissionAuthority;
}  // namespace attachsupervisor
namespace cspsupervisor {
class VaultPersistence;
}  // namespace cspsupervisor

namespace cspcompanionruntime {

// Builds a runtime step by step; owns the half-built one until it is handed out.
struct runtimeBuild {
  std::shared_ptr<Runtime> r;

  // From step 6: the emergency stop with `reason` (its result dropped), the
  // start endpoint and authorizer closed, then `err`.
  base::Error fail(std::string_view reason, base::Error err);

  // Steps 1 to 17; the first failure's error.
  base::Error build(const cspfeature::Gate* gate, std::string_view origin, cspvault::Store vault,
                    bool allowCurl, std::shared_ptr<cspsupervisor::VaultPersistence> persistence,
                    std::shared_ptr<attachsupervisor::MobileDetachStartupLoader> loader,
                    const cspcompanionrecords::Settings& settings,
                    cspendpointcatalog::MobileDetachProductAdapter* product,
                    cspstartbridge::ControlTransport* transport, RuntimeClocks clocks);

  // Steps 4 to 7 once the runtime holds its parts of steps 1 to 3
  // (runtime_construction_supervisor.cpp), then buildEndpoints; `admission`
  // is the runtime's cooperative admission authority.
  base::Error buildSupervisor(const cspvault::Store& vault, std::string_view origin,
                              const cspcompanionrecords::Settings& settings,
                              cspendpointcatalog::MobileDetachProductAdapter* product,
                              cspstartbridge::ControlTransport* transport,
                              attachsupervisor::CooperativeAdmissionAuthority* admission);
  // Steps 8 to 10 once the core is built (runtime_construction_endpoints.cpp),
  // then buildStart; `maximum` is the settings' maximum of attachments.
  base::Error buildEndpoints(const cspvault::Store& vault,
                             cspendpointcatalog::MobileDetachProductAdapter* product,
                             cspstartbridge::ControlTransport* transport, int maximum);

  // Steps 11 to 17 (runtime_construction_start.cpp), on the Mobile detach
  // streams of step 10.
  base::Error buildStart(const cspvault::Store& vault,
                         cspendpointcatalog::MobileDetachProductAdapter* product,
                         cspstartbridge::ControlTransport* transport,
                         cspendpointcatalog::MobileDetachStreamSource* detachStreams);
};

}  // namespace cspcompanionruntime
