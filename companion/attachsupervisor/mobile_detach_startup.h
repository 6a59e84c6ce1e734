// What the supervisor reads of the Mobile detach lifecycle as a boot starts:
// the persisted gate state through its startup loader, and the durable
// blockers that may hold a Mobile detach back.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/channel.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/vocabulary.h"

namespace attachsupervisor {

// The persisted state of the Mobile detach lifecycle, as read at start.
struct MobileDetachStartupSnapshot {
  MobileGateState State = MobileGateState::kOpen;
  bool Historyless = false;  // no durable lifecycle exists
  Hash32 AttemptID{};        // all zero when there is none
};

class MobileDetachStartupLoader {
 public:
  virtual ~MobileDetachStartupLoader() = default;
  // Called by Start with the supervisor lock held: must not call back.
  virtual base::Result<MobileDetachStartupSnapshot> LoadMobileDetachStartup() = 0;
};

class MobileDetachDurableBlocker {
 public:
  virtual ~MobileDetachDurableBlocker() = default;
  virtual base::Result<bool> MobileDetachBlocked(const BootGeneration& boot,
                                                 const std::vector<AttachmentID>& attachments,
                                                 base::WallTime now) = 0;
};

}  // namespace attachsupervisor
