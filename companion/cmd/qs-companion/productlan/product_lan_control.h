// The local operator's switch for direct access on the local network.
//
// A productLANControl opens and closes the direct LAN listener through its
// owner's start function, gives every opened listener a fresh temporary
// password (24 random bytes as 48 lower-case hex characters) and offers the
// listener's connection data to a phone as a LAN wormhole invitation
// (search "direct_lan_identity", no view file, the LAN access expiry as
// overall deadline, the default rendezvous server). It parks and resumes
// LAN access with the product's admission, renews the listener when the
// offer period renews, and prints the access details on the console.
//
// States (enabled, parked, listener):
//   off                 no,  no,  none       creation, disable, close
//   closing             no,  no,  none       disable until its task ends
//   open                yes, no,  present    toggle, resume, renew
//   enabled but closed  yes, no,  none       failed resume or renew
//   parked, off         no,  yes, none       park while off
//   parked, enabled     yes, yes, none       park while open
//
// A listener that is replaced (renew) or parked is retired, not cut off: it
// keeps serving its open sessions, and its clean-up runs once it has ended
// (or when the next disable or close stops it). Its invitation ends at once.
// The password is wiped whenever its listener is given up.
//
// Concurrency: every operation may be called from any task. One lock
// serialises them; it is taken before an invitation's lock (showInvitation
// reads the view under it). The start function runs under the lock. The
// disable task and the retired listeners' watchers take the lock only to
// clear `closing` or remove themselves. Output is written without the lock,
// except for show and showInvitation, which print under it.
//
// Usage (the console host):
//   auto lan = newProductLANControl({computerID, start, print, ctx, clock});
//   if (auto err = lan->toggle()) print(err.Message());   // L key
//   lan->showInvitation();                                 // V key
//   ... lan->park(); lan->resume(); lan->renew(expiry); ...
//   cancel(); lan->close();                                // at exit
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/productinvitation/product_invitation.h"
#include "companion/cmd/qs-companion/productlan/lan_listener.h"
#include "companion/cspwormhole/time.h"

namespace productlan {

inline const base::FixedError ErrLANControlUnavailable{"direct LAN control unavailable"};
inline const base::FixedError ErrLANParked{"direct LAN access is parked"};
inline const base::FixedError ErrLANStillClosing{"direct LAN listener is still closing"};
inline const base::FixedError ErrLANOwnerTime{"direct Companion LAN owner time unavailable"};
inline const base::FixedError ErrLANPassword{"temporary LAN password unavailable"};
inline const base::FixedError ErrLANListener{"direct Companion LAN listener unavailable"};
inline const base::FixedError ErrLANRenewal{"direct LAN renewal unavailable"};
// Wrapped around the open failure's cause ("<text>: <cause>").
inline constexpr std::string_view kLANResumeFailed =
    "direct Companion LAN resume failed; LAN access is closed";
inline constexpr std::string_view kLANRenewalFailed =
    "direct Companion LAN renewal failed; LAN access is closed";

inline constexpr std::string_view kLANEnabled =
    "Direct Companion LAN access enabled. Press V to show its address and temporary password; L "
    "closes the LAN port.";
inline constexpr std::string_view kLANDisabled =
    "Direct Companion LAN access disabled; LAN port closed.";
inline constexpr std::string_view kLANRenewed =
    "Direct Companion LAN access renewed; existing sessions remain open.";

// Opens a listener for `password` (48 lower-case hex characters, valid only
// during the call: the listener keeps its own copy). It may set
// `expiresAt`, the LAN access expiry, before it returns.
using productLANStart =
    std::function<productLANOpened(base::ByteView password, cspwormhole::Time& expiresAt)>;

// Console output: each call is a whole text, lines ended by "\n".
using productLANOutput = std::function<void(std::string_view text)>;

struct productLANControlConfig {
  std::string computerID;  // nine digits
  productLANStart start;
  productLANOutput output;  // may be empty
  base::Context ctx;        // the owner's; the invitations run under it
  cspwormhole::Clock now;
  cspwormhole::Time expiresAt;  // initial LAN access expiry; start and renew set it
};

// What the console's I key shows.
struct productLANLocalStatus {
  bool enabled = false;
  bool parked = false;
  std::string address;  // empty without a listener
};

class productLANControl {
 public:
  explicit productLANControl(productLANControlConfig config);
  // close().
  ~productLANControl();
  productLANControl(const productLANControl&) = delete;
  productLANControl& operator=(const productLANControl&) = delete;

  // With a listener open: disables at once and returns; a background task
  // closes the invitation, the listener and the retired ones, then prints
  // kLANDisabled. Without one: opens, then prints kLANEnabled. Errors:
  // ErrLANControlUnavailable (no start function), ErrLANParked (nothing
  // changes), ErrLANStillClosing (a disable still runs), the open errors
  // (ErrLANOwnerTime, ErrLANPassword, ErrLANListener; `enabled` unchanged).
  base::Error toggle();
  // Parks LAN access: retires an open listener and ends its invitation;
  // `enabled` is kept for resume.
  void park();
  // Leaves the parked form and, when enabled, opens again. An open failure
  // gives "<kLANResumeFailed>: <cause>" and leaves the control enabled
  // without a listener. Nothing happens when not parked.
  base::Error resume();
  // Stores `expiresAt` and, when enabled and not parked, replaces an open
  // listener by a new one (new password, new invitation; the old one is
  // retired, printing kLANRenewed) or reopens an enabled but closed one.
  // ErrLANRenewal (expiry kept) without a start function or clock, or when
  // `expiresAt` is not after now; an open failure gives
  // "<kLANRenewalFailed>: <cause>".
  base::Error renew(cspwormhole::Time expiresAt);
  // Ends everything and leaves the control off: the invitation, the
  // listener, the retired listeners, a running disable (waited for) and
  // every task of the control. Call after cancelling the owner's context.
  void close();
  // Prints the manual connection details (ID, port, LAN addresses or the
  // listener address, password); false when nothing was printed.
  bool show();
  // Prints the invitation's status, its code and expiry in local time and
  // the last compared code; false without a listener.
  bool showInvitation();
  productLANLocalStatus localStatus() const;

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<base::Signal> finished;
  };

  base::Error startLocked();
  // Gives up the current listener: wipes the password and hands back the
  // invitation to close after the lock is released.
  std::shared_ptr<productinvitation::productInvitation> releaseCurrentLocked();
  void retireLocked();
  void spawn(std::function<void()> body);
  void print(std::string_view text) const;

  mutable std::mutex mu;
  const std::string computerID;
  std::shared_ptr<productLANListener> listener;
  base::SecretBytes password;
  std::function<void()> cleanup;
  std::shared_ptr<base::Signal> closing;
  const productLANStart start;
  const productLANOutput output;
  const base::Context ctx;
  cspwormhole::Time expiresAt;
  const cspwormhole::Clock now;
  std::shared_ptr<productinvitation::productInvitation> invitation;
  bool enabled = false;
  bool parked = false;
  std::vector<std::shared_ptr<retiredProductLAN>> retired;

  std::mutex tasksMu;  // after mu; never held while joining
  std::vector<task> tasks;
  // Retired listeners' watchers that have not run yet: each runs on the
  // shared workers once its listener has ended; close waits for them.
  const std::shared_ptr<base::WaitGroup> watchers = std::make_shared<base::WaitGroup>();
};

std::shared_ptr<productLANControl> newProductLANControl(productLANControlConfig config);

// strftime("%Y-%m-%d %H:%M %Z") of `t` in the local zone; empty for the
// zero time.
std::string localExpiryText(cspwormhole::Time t);

}  // namespace productlan
