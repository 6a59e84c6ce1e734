// Attachment overviews: a copy-only summary of an active attachment of the
// current boot, for whoever decides whether another controller may attach
// (the cooperative admission authority, the runtime, login adoption). Every
// field, every list included, is the overview's own copy: changing one
// changes nothing in the supervisor.
#pragma once

#include <string>
#include <vector>

#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspidentity/public_id.h"

namespace attachsupervisor {

struct AttachmentOverview {
  attachsupervisor::AttachmentID ID;
  AttachmentState State = AttachmentState::kProposed;
  std::string ControllerName;
  cspidentity::PublicID ControllerPublicID;
  std::string Profile;
  // From the held consent; empty while none is held (also while only the
  // provisional consent of an attachment awaiting its local Y is).
  std::string PrivilegeLevel;
  std::vector<std::string> Capabilities;
  std::vector<std::string> SupervisorRights;
  std::vector<std::string> RevocationRights;
  std::vector<std::string> GlobalResourceRights;

  friend bool operator==(const AttachmentOverview&, const AttachmentOverview&) = default;
};

}  // namespace attachsupervisor
