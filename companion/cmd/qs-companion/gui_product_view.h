// The organization product session's view: the copy of its state that the
// product window and the developer page show, taken under the session's own
// lock. One type for both, as both read the same session.
#pragma once

#include <string>

namespace qscompanion {

// The second-controller details a pending decision shows.
struct guiCooperativeView {
  bool Pending = false;
  std::string ExistingAgent, Profile, Privilege, Capabilities, SupervisorRights, RevocationRights,
      GlobalRights, NewAgent, NewCapabilities;
};

// An absent session gives the empty view.
struct guiProductView {
  bool Enabled = false;
  bool JoinPending = false;
  bool LoginPending = false;
  bool Parked = false;
  bool Seen = false;
  bool OtherModeActive = false;  // set by the developer page
  int Active = 0;                // authenticated product connections
  std::string ExitPolicy;
  std::string CopyText;
  std::string Status;
  std::string Error;
  std::string Agent;
  std::string SAS;
  std::string JoinDecision;  // "JOIN" or "RECONCILE"
  std::string DecisionToken;
  guiCooperativeView Cooperative;
  std::string WormholeCode;
};

}  // namespace qscompanion
