// lazyProductNativeCaller: the companion's end of the native operation path
// for one authenticated session with one fixed expiry.
//
// It takes the native requests the agent call service builds, checks each
// strictly (unknown or repeated members refused at every layer, so nothing
// that the lenient core dispatcher would read differently reaches it),
// against the session's capability categories and operation table, its
// routing values and its expiry, starts the packaged core on first use with
// a private session file, and forwards each request unchanged through the
// core dispatcher. "system.direct_invitation" with empty arguments it answers
// itself (the core is still started).
//
// States: created (no session, directory or core) -> workspace only (an
// agent-context caller asked for bulk roots) -> running (a dispatcher and an
// epoch) -> epoch ended (the agent right lapsed; the next request starts a
// new core with the next "agent-N.json") -> failed (closing an epoch's core
// failed: every request refused) -> closed (terminal).
//
// Files: under RunRoot one owner-only directory "native-" + 32 hexadecimal
// digits, holding "workspace" (with ".qs-bulk-receive" on demand) and the
// session files, each written once, exclusively, owner-only, at most 65536
// bytes, its encoding zeroed. After a clean close the directory is removed.
// When closing the core failed the directory stays for the workspace, but
// its session files (which hold the session token, the local control token
// and the platform host token) are deleted.
//
// Concurrency: one lock guards the caller; the core is started under it, so
// concurrent first requests wait for one start. Forwarding runs outside the
// lock, so requests of one session run concurrently. Each epoch has one task
// that closes its core once the epoch's context ends. Shutdown runs once
// (the first reason wins) and waits for that task outside the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/product_console.h"
#include "companion/cspapplicationruntime/native_session.h"
#include "companion/e2ee/process_dispatcher.h"
#include "companion/linkapi/call.h"

namespace nativesession {

// ---- Errors (the texts are the system's own) --------------------------------

inline const base::FixedError ErrOwnerTime{"product native owner time unavailable"};
inline const base::FixedError ErrConfiguration{"product native caller configuration rejected"};
inline const base::FixedError ErrCapabilities{"product native capabilities rejected"};
inline const base::FixedError ErrPlatformHost{"product native platform host rejected"};
inline const base::FixedError ErrRunRoot{"private product run root required"};
inline const base::FixedError ErrRequest{"product native request rejected"};
inline const base::FixedError ErrCompanionBinding{"product native Companion binding rejected"};
inline const base::FixedError ErrArguments{"product native call arguments invalid"};
inline const base::FixedError ErrOperation{"product native operation unavailable"};
inline const base::FixedError ErrCall{"product native call rejected"};
inline const base::FixedError ErrCallBinding{"product native call binding rejected"};
inline const base::FixedError ErrSessionUnavailable{"product native session unavailable"};
inline const base::FixedError ErrAgentEpoch{"product native Agent epoch unavailable"};
inline const base::FixedError ErrAgentEpochExhausted{"product native Agent epoch exhausted"};
inline const base::FixedError ErrSessionRejected{"product native session rejected"};
inline const base::FixedError ErrWorkspace{"product native workspace unavailable"};
inline const base::FixedError ErrContinuousClock{"product native continuous clock unavailable"};
inline const base::FixedError ErrSessionToken{"product native session token unavailable"};
inline const base::FixedError ErrSessionEncoding{"product native session encoding rejected"};
inline const base::FixedError ErrSessionFile{"product native session file unavailable"};
inline const base::FixedError ErrProcess{"product native process unavailable"};
inline const base::FixedError ErrBulkSession{"product bulk session rejected"};
inline const base::FixedError ErrBulkUnavailable{"product bulk session unavailable"};
inline const base::FixedError ErrBulkWorkspace{"product bulk workspace unavailable"};
inline const base::FixedError ErrBulkReceive{"product bulk receive root unavailable"};

// Shutdown reasons.
inline const base::FixedError ErrRequestBindingChanged{
    "authenticated product request binding changed"};
inline const base::FixedError ErrRoutingBindingChanged{
    "authenticated product routing binding changed"};
inline const base::FixedError ErrSessionIdentityChanged{
    "authenticated product session identity changed"};

// ---- Tables and small rules --------------------------------------------------

// The nine categories, sorted.
const std::vector<std::string>& productNativeCategories();
// Whether `operation` is listed under `category` (34 operations in all).
bool productNativeOperationAllowed(std::string_view category, std::string_view operation);
// Binary search in sorted categories.
bool productNativeCategoryAllowed(const std::vector<std::string>& sorted,
                                  std::string_view category);
// Seconds from now to expiry, clamped to [5, 1800].
std::int64_t minProductIdleWindow(base::WallTime expiry, base::WallTime now);

// The platform host's loopback binding, copied into the session file.
struct localPlatformHost {
  std::string Endpoint;   // "tcp://127.0.0.1:PORT"
  std::string Token;      // 32 to 256 characters
  std::string SessionID;  // ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
};
bool validLocalPlatformHost(const std::optional<localPlatformHost>& binding);

// The receiver-side check of one native request; each layer one strict JSON
// object with exactly the listed members. Errors, by layer: ErrRequest,
// ErrCompanionBinding, ErrArguments, ErrOperation.
struct productNativeRequest {
  std::string SessionID;
  std::string RequestID;
  std::string Category;
  std::optional<std::int64_t> DeadlineUnixMS;
  std::string MessageID;
  std::string Operation;
  std::string Arguments;  // raw JSON object
};
base::Result<productNativeRequest> decodeProductNativeRequest(std::string_view request);

// Makes sure `path` is an owner-only directory; its absolute form, or ErrRunRoot.
base::Result<std::string> privateProductRunRoot(std::string_view path);
// Writes a session file once, exclusively and owner-only; `encoded` is zeroed
// in every case. ErrSessionEncoding over 65536 bytes, ErrSessionFile.
base::Error writeExclusiveProductSession(std::string_view path, std::string& encoded);

// ---- The caller ---------------------------------------------------------------

using ProductNativeDispatcher = e2ee::ProcessDispatcher;
// Starts the core: (interpreter, core, session file) -> dispatcher.
using productNativeDispatcherFactory =
    std::function<base::Result<std::shared_ptr<ProductNativeDispatcher>>(
        std::string_view python, std::string_view core, std::string_view sessionFile)>;

struct productNativeCallerConfig {
  std::string RunRoot;
  std::string Manifest;
  std::string ManifestHash;
  base::WallTime ExpiresAt;
  std::vector<std::string> Capabilities;  // sorted, no repeats
  base::Random* Random = nullptr;         // the system's when null
  std::function<base::WallTime()> Now;    // the zero time: no trustworthy time
  productNativeDispatcherFactory Start;   // the core dispatcher when empty
  std::optional<localPlatformHost> PlatformHost;
  // The current direct invitation's display code and expiry.
  std::function<std::pair<std::string, base::WallTime>()> DirectInvitation;
  std::shared_ptr<productConsole> LocalConsole;
  std::function<base::Error()> beforeStart;
  std::function<base::Error()> beforeAgentStart;
  std::function<base::Result<cspapplicationruntime::NativeAgentContext>()> agentContext;
};

class lazyProductNativeCaller;

// Checks and normalises the configuration and verifies the package; starts
// nothing. Errors: ErrOwnerTime (no Now), ErrConfiguration (run root, or the
// expiry outside (now + 5 s, now + 8 h]), the verification's error,
// ErrCapabilities, ErrPlatformHost.
base::Result<std::shared_ptr<lazyProductNativeCaller>> newLazyProductNativeCaller(
    productNativeCallerConfig config);

class lazyProductNativeCaller final : public linkapi::Caller,
                                      public cspapplicationruntime::NativeSessionOwner,
                                      public cspapplicationruntime::bulkRootsProvider,
                                      public productNativeControlTarget,
                                      public std::enable_shared_from_this<lazyProductNativeCaller> {
 public:
  ~lazyProductNativeCaller() override;

  // Forwards one native request (see the header comment); the dispatcher's
  // reply or error unchanged. Refusals: ErrCall, ErrCallBinding (ending a
  // caller that serves a session unless only the operation or the arguments
  // were wrong), ErrSessionUnavailable, ErrAgentEpoch, the start's errors.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                 std::string_view category, linkapi::SystemTime deadline,
                                 std::string_view request) override;

  // The workspace and receive directories of the session (starting the core
  // when the caller has no agent context). ErrBulkSession, ErrBulkUnavailable,
  // ErrBulkWorkspace, ErrBulkReceive, the start's errors.
  base::Result<cspapplicationruntime::NativeBulkRoots> BulkRoots(std::string_view sessionID,
                                                                 base::WallTime expiry) override;

  // Ends the caller; the same result on every call.
  base::Error Close();
  // Ends the caller with `reason` (none for Close); the first shutdown wins.
  base::Error shutdown(const base::Error& reason);

  bool localControlReady() override;
  base::Error localControl(const base::Context& ctx, std::string_view key) override;

  base::WallTime ExpiresAt() const { return config_.ExpiresAt; }

 private:
  friend base::Result<std::shared_ptr<lazyProductNativeCaller>> newLazyProductNativeCaller(
      productNativeCallerConfig config);
  struct epoch;
  explicit lazyProductNativeCaller(productNativeCallerConfig config,
                                   nativepackage::VerifiedProductNativePackage package)
      : config_(std::move(config)), packageBinding_(std::move(package)) {}

  base::Error initializeLocked(const std::string& sessionID);
  base::Error prepareWorkspaceLocked(const std::string& sessionID);
  base::Result<std::string> sessionDocument(const std::string& sessionID, base::WallTime now,
                                            std::int64_t continuousNs);
  std::shared_ptr<epoch> startEpoch(base::Context ctx, std::function<void()> cancel, bool ownedJobs,
                                    std::shared_ptr<ProductNativeDispatcher> dispatcher);
  // Cancels the epoch and waits for it; its error becomes agentFailure_.
  void stopEpoch(const std::shared_ptr<epoch>& e);
  base::Result<std::string> directInvitationReply(const productNativeRequest& request);
  void removeSessionFiles(const std::string& root);

  std::mutex mu_;
  const productNativeCallerConfig config_;
  std::shared_ptr<ProductNativeDispatcher> dispatcher_;
  std::string sessionID_;
  std::string sessionRoot_;
  bool closed_ = false;
  bool shutdownStarted_ = false;
  base::Signal shutdownDone_;
  base::Error terminalError_;
  const nativepackage::VerifiedProductNativePackage packageBinding_;
  std::shared_ptr<epoch> agentEpoch_;
  base::Error agentFailure_;
  std::uint64_t agentSequence_ = 0;
};

}  // namespace nativesession
