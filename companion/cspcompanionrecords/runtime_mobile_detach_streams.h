// The runtime's Mobile detach stream source: tells the Mobile detach
// coordinator which catalog streams of the current boot a detach would act
// on, from the supervisor (which attachments are live and reachable through
// the phone) and the endpoint catalog API (the streams it caches and the
// catalogs that show "mobile").
//
// Before listing, every cached attachment of the boot that the supervisor no
// longer knows or that has ended ("ENDED", "DENIED", "EXPIRED", "REVOKED",
// "FAILED_CLOSED") has its "mobile" endpoint published as detached (revoked):
// a catalog left showing the phone for a gone attachment would otherwise be
// listed, and the supervisor refuses a catalog it cannot connect.
//
// Runs on the caller's task; the supervisor and the endpoint API keep their
// own locks. The streams handed out are the endpoint API's cached ones and
// stay valid while this source (which holds the endpoint API) lives.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspendpointapi/manager.h"
#include "companion/cspendpointcatalog/mobile_detach_coordinator.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrCurrentMobileDetachStreamAuthority{
    "current Mobile detach stream authority unavailable"};

class runtimeMobileDetachStreams final : public cspendpointcatalog::MobileDetachStreamSource {
 public:
  // `now` dates the terminal marks (the runtime passes the system clock).
  runtimeMobileDetachStreams(std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor,
                             std::shared_ptr<cspendpointapi::Manager> endpointAPI,
                             std::function<base::WallTime()> now);

  // The detach streams of `boot`, in the supervisor's order of the
  // attachments a detach would finalize.
  //
  // Errors: ErrCurrentMobileDetachStreamAuthority (no supervisor, endpoint
  // API or clock; `boot` all zero or not the supervisor's current boot);
  // then, unchanged, those of the endpoint API's cached list, a terminal
  // mark, its catalog list, the supervisor's narrowing
  // (CurrentMobileDetachTargetAttachments) and each stream fetch. Marks made
  // before an error stay.
  base::Result<std::vector<cspendpointcatalog::VaultStream*>> CurrentMobileDetachStreams(
      const cspendpointcatalog::BootGeneration& boot) override;

 private:
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor_;
  std::shared_ptr<cspendpointapi::Manager> endpointAPI_;
  std::function<base::WallTime()> now_;
};

}  // namespace cspcompanionrecords
