// The registry setup exchange: an origin (a controller on a committed
// application channel of this package, or one authenticated on the bootstrap
// channel as a direct registry session) makes this computer reachable
// through a Registry it selects, for a connection an account service grant
// authorizes. Three actions on one setup, named by the origin's "setup_id":
//
//   "prepare"   an external producer scope for "public_registry", its product
//               connection and endpoint admission; answers the connection
//               information copy text and the endpoint proof
//   "authorize" the grant checked, the scope's product connection run
//               started; answers once the route is published
//   "cancel"    the setup given up
//
// A setup is keyed by (channel key, direct session, setup id): only the
// origin that prepared it can authorize or cancel it. At most
// MaximumAttachments + 2 setups exist per package. States: reserved (scope
// being opened) -> prepared -> started (run task running) -> closed. No
// partial setup survives a failed "prepare"; when the origin ends before
// "authorize" the scope is closed, after it the run goes on but its admission
// is closed, so no further grant-authorized Registry write can be made.
//
// Every refusal is cspapplication::ErrRegistrySetup ("Registry setup
// rejected"); the application server answers it with "SERVICE_UNAVAILABLE",
// a direct session ends with "authenticated direct Registry setup
// unavailable".
//
// Tasks and locks: requests run on the server's or the bootstrap session's
// task; the run task and the clean-up of a display stop run on tasks of
// their own; the origin watch is a callback of the origin context's end that
// only hands its work to a task (it closes a package). The package's
// producerMu is never held while a setup's mu is taken; a setup's mu is held
// from the start of "authorize" until the run task has started, so two
// "authorize" requests start one run and both wait for its readiness;
// `pending` has a lock of its own, so a display stop cancels the step in
// flight while the request holds the setup's mu.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/cspcompanionrecords/pending_setup_cancel.h"

namespace cspcompanionrecords {
class StartupAttempt;
}  // namespace cspcompanionrecords

namespace cspbootstrap {
class DirectRegistrySession;
}  // namespace cspbootstrap

namespace csplocalpackage {

inline const base::FixedError ErrRegistryBootstrapUnavailable{
    "Companion Registry bootstrap unavailable"};
inline const base::FixedError ErrRegistryBootstrapIdentity{
    "Companion Registry bootstrap identity rejected"};
inline const base::FixedError ErrRegistryBootstrapOwner{
    "Companion Registry bootstrap owner unavailable"};

class ExternalProductScope;
class LocalPackage;
class externalEndpointAdmission;

// A setup within a package: the origin's channel key (all zero for a direct
// origin), its direct session (none for a channel origin) and "setup_id".
struct externalSetupKey {
  attachsupervisor::ChannelKey handle;
  std::shared_ptr<cspbootstrap::DirectRegistrySession> direct;
  std::string id;
  friend bool operator<(const externalSetupKey& a, const externalSetupKey& b) {
    return std::tie(a.handle.bytes(), a.direct, a.id) < std::tie(b.handle.bytes(), b.direct, b.id);
  }
};

class externalRegistrySetup : public std::enable_shared_from_this<externalRegistrySetup> {
 public:
  // Once: stores `err` as the readiness result and wakes the waiters.
  void completeReady(base::Error err);
  // Gives the setup up on its origin's side: the origin watch stopped, the
  // admission closed; before the run has started also the step in flight
  // cancelled, the start-up attempt finished and the scope closed.
  void closeOrigin();

  std::mutex mu;
  std::shared_ptr<ExternalProductScope> scope;       // under mu
  std::shared_ptr<externalEndpointAdmission> owner;  // under mu
  bool started = false;                              // under mu
  bool closed = false;                               // under mu
  std::optional<base::ContextCallback> stopOrigin;   // under mu
  base::Signal ready;
  std::once_flag readyOnce;
  base::Error readyErr;                                           // written once, before ready
  cspcompanionrecords::pendingSetupCancel pending;                // its own lock
  std::shared_ptr<cspcompanionrecords::StartupAttempt> progress;  // set once at creation
};

}  // namespace csplocalpackage
