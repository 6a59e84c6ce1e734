// productNativeSessions: the native caller an owner (a product run, a LAN
// listener, a Mobile process) hands to its application channels.
//
// It holds one lazyProductNativeCaller per session id, made when a channel
// binds its session or when a session's bulk roots are first asked for;
// routes each native request to the caller of the session the request names
// (requests never make callers); retires for good the id of every session
// it has closed; and closes every core when the owner closes it. A child
// registry limited to one maintenance scope shares its parent's action slot
// and is closed by its own owner.
//
// Per session id: unknown -> live -> closing -> retired. The registry: open
// -> closing -> closed; a closed registry answers later Close calls with the
// stored result.
//
// Concurrency: the lock is held for map work and for making a caller (which
// verifies the package but starts nothing), and while BulkRoots asks a
// caller for its roots (which may start the core). Requests and the
// shutdown of callers run outside it. Closing a session and closing the
// registry may race: the close records make each session's shutdown happen
// once, and every closer waits for the one that runs it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspapplicationruntime/native_session.h"

namespace nativesession {

inline const base::FixedError ErrSessionsUnavailable{"product native sessions unavailable"};
inline const base::FixedError ErrSessionRetired{"product native session retired"};
inline const base::FixedError ErrWindowRejected{"product native authorization window rejected"};
inline const base::FixedError ErrWindowChanged{"product native authorization window changed"};
inline const base::FixedError ErrScopeUnavailable{"product native scope unavailable"};
inline const base::FixedError ErrMaintenanceScope{"maintenance native scope unavailable"};

// One local action confirmation at a time, shared by a registry and its
// scope children.
class productNativeActionSlot {
 public:
  // Waits for the token until `ctx` ends (its error) or `done` ends
  // (ErrSessionsUnavailable).
  base::Error Take(const base::Context& ctx, const base::Context& done);
  void Give();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
};

class productNativeSessions final : public linkapi::Caller,
                                    public cspapplicationruntime::NativeSessionOwner,
                                    public cspapplicationruntime::nativeSessionBinder,
                                    public cspapplicationruntime::boundBulkRootsProvider,
                                    public cspapplicationruntime::bulkRootsProvider,
                                    public cspapplicationruntime::nativeSessionWaitingCloser,
                                    public cspapplicationruntime::nativeSessionCloser {
 public:
  // `config` is every session's template; its ExpiresAt, when set, bounds
  // every session's expiry.
  static std::shared_ptr<productNativeSessions> New(productNativeCallerConfig config);
  ~productNativeSessions() override;

  // Makes sure the binding's session has its caller, bound to this very
  // binding. Errors: the binding's own, ErrSessionsUnavailable, the scope's,
  // ErrSessionRetired, ErrWindowRejected, ErrWindowChanged, the caller's.
  base::Error BindNativeSession(
      const cspapplicationruntime::NativeSessionBinding& binding) override;

  // The request check's own error; ErrSessionUnavailable for a session with
  // no live caller; else the caller's answer.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                 std::string_view category, linkapi::SystemTime deadline,
                                 std::string_view request) override;

  // The session's bulk roots, making its caller (unbound) when needed.
  base::Result<cspapplicationruntime::NativeBulkRoots> BulkRoots(std::string_view sessionID,
                                                                 base::WallTime expiry) override;
  base::Result<cspapplicationruntime::NativeBulkRoots> BoundBulkRoots(
      const cspapplicationruntime::NativeSessionBinding& binding) override;

  // A child registry for one maintenance scope; its owner closes it.
  // Errors: the scope's, ErrScopeUnavailable.
  base::Result<std::shared_ptr<productNativeSessions>> NewMaintenanceScopeCaller(
      const MaintenanceScopeBinding& scope);

  // Shuts the session's caller down and retires its id.
  void CloseSession(std::string_view sessionID) override;
  // CloseSession, then that shutdown's error (the same for every closer).
  base::Error CloseSessionAndWait(std::string_view sessionID) override;
  // Closes every caller; their errors joined, the same on every call.
  base::Error Close();

  // The local action confirmation token (see productNativeActionSlot).
  base::Error TakeActionSlot(const base::Context& ctx) { return actionSlot_->Take(ctx, done_.ctx); }
  void GiveActionSlot() { actionSlot_->Give(); }
  // What a local consent dialog reads of the set, under its lock: the
  // package to verify again and whether the set is closed.
  struct localConsentView {
    std::string manifest;
    std::string manifestHash;
    bool closed = false;
  };
  localConsentView LocalConsentView();
  // Ends when the set closes (or is destroyed).
  const base::Context& Done() const { return done_.ctx; }

 private:
  struct closeRecord {
    base::Signal done;
    base::Error err;  // under the registry lock, set before done
  };
  struct session {
    std::shared_ptr<lazyProductNativeCaller> caller;
    std::optional<cspapplicationruntime::NativeSessionBinding> binding;
  };

  productNativeSessions(productNativeCallerConfig config,
                        std::shared_ptr<productNativeActionSlot> slot,
                        MaintenanceScopeBinding scope);

  base::Result<std::shared_ptr<lazyProductNativeCaller>> sessionCallerLocked(
      const std::string& sessionID, base::WallTime expiry,
      const cspapplicationruntime::NativeSessionBinding* binding);
  void finish(const std::string& sessionID, const std::shared_ptr<lazyProductNativeCaller>& caller,
              const std::shared_ptr<closeRecord>& record);

  std::mutex mu_;
  const productNativeCallerConfig config_;
  std::map<std::string, session, std::less<>> sessions_;
  bool closed_ = false;
  const std::shared_ptr<productNativeActionSlot> actionSlot_;
  const base::CancelableContext done_;
  base::Signal closeDone_;
  base::Error closeErr_;
  std::map<std::string, std::shared_ptr<closeRecord>, std::less<>> closing_;
  const MaintenanceScopeBinding scope_;
};

}  // namespace nativesession
