// The graphical product session as the product window and the developer page
// use it, and its view: the copy of its state that both show, taken under the
// session's own lock. One session type for both; the window's session also
// has a console, and either has a connection lifecycle.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace commandbase {
class connectionLifecycle;
}  // namespace commandbase

namespace productconsole {
class productConsole;
class productLANControl;
}  // namespace productconsole

namespace companiongui {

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

// Every operation may be called from any task; View, the parking calls and
// the accessors only take the session's own lock briefly and never call back
// into the GUI record. Close waits and is never called with the record's lock
// held.
class guiProductSession {
 public:
  virtual ~guiProductSession() = default;
  virtual guiProductView View() const = 0;
  // Parks or resumes admission of new product connections; true when the
  // state changed, false when the session refuses (already in that state, no
  // lifecycle, ended).
  virtual bool parkAdmission() = 0;
  virtual bool resumeAdmission() = 0;
  // Whether its connection lifecycle exists and is parked.
  virtual bool lifecycleReady() const = 0;
  virtual bool lifecycleParked() const = 0;
  // Cancels the session, waits for its end and returns its clean-up error.
  virtual base::Error Close() = 0;
  // The window session's graphical-only console, the connection lifecycle
  // and the direct LAN control; null when the session has none.
  virtual std::shared_ptr<productconsole::productConsole> console() const { return nullptr; }
  virtual std::shared_ptr<commandbase::connectionLifecycle> lifecycle() const { return nullptr; }
  virtual std::shared_ptr<productconsole::productLANControl> lanControl() const { return nullptr; }
  // The page's answer to the pending Join or Login confirmation: true when a
  // request with this non-empty token was pending and took the decision
  // (without waiting); false, nothing changed, otherwise.
  virtual bool submitJoin(std::string_view token, std::string_view action, bool cooperative,
                          bool receipt) {
    (void)token, (void)action, (void)cooperative, (void)receipt;
    return false;
  }
  virtual bool submitLogin(std::string_view token, bool cooperative, bool receipt) {
    (void)token, (void)cooperative, (void)receipt;
    return false;
  }
};

}  // namespace companiongui
