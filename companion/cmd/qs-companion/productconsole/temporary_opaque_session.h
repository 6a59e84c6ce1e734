// The temporary OPAQUE session: a single-use maintenance path beside the
// product host.
//
// A start draws a one-session password, a LAN key and the target's
// identifiers, writes them into a private run directory ("session.json",
// "password", "lan-authentication", "workspace") and starts the packaged
// link-target program `qs-e2ee` with "target". The companion never speaks
// OPAQUE here: the target does, and reports its progress as JSON lines on its
// standard output, which the session's monitor turns into a status text and,
// at the right moment, into the agent guide (temporary_opaque_guide.h).
//
// The target runs in a process group of its own under a context that ends
// 4 h after the start, independent of the caller's; ending it kills the group.
// Whichever way the session ends, the run directory goes and the password,
// the LAN key and the guide are wiped.
//
// Concurrency: the session's lock guards status, error and guide; the monitor
// task writes them, View reads them from any task. Close may be called from
// any task, runs once and waits for the monitor's clean-up; it must not be
// called while the session's lock is held (from inside WithDirectAccess).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"

namespace commandbase {
class runningCompanion;
}  // namespace commandbase

namespace platform {
class Child;
}

namespace productconsole {

inline const base::FixedError ErrTemporaryRuntimeUnavailable{
    "temporary OPAQUE product runtime unavailable"};
inline const base::FixedError ErrTemporaryRouteMode{"temporary OPAQUE route mode rejected"};
inline const base::FixedError ErrTemporaryRelayAddress{"temporary OPAQUE Relay address rejected"};
inline const base::FixedError ErrTemporaryLANAddress{"a routable numeric LAN address is required"};
inline const base::FixedError ErrTemporaryMaterial{"temporary OPAQUE material rejected"};
inline const base::FixedError ErrTemporaryCompanionID{"temporary OPAQUE Companion ID rejected"};
inline const base::FixedError ErrTemporaryRunDirectory{
    "temporary OPAQUE run directory unavailable"};
inline const base::FixedError ErrTemporaryWorkspace{"temporary OPAQUE workspace unavailable"};
inline const base::FixedError ErrTemporaryPasswordFile{
    "temporary OPAQUE password file unavailable"};
inline const base::FixedError ErrTemporaryLANAuthFile{
    "temporary OPAQUE LAN authentication file unavailable"};
inline const base::FixedError ErrTemporaryRandomness{"temporary OPAQUE randomness unavailable"};
inline const base::FixedError ErrTemporaryStatusChannel{
    "temporary OPAQUE status channel unavailable"};
inline const base::FixedError ErrTemporaryTarget{"temporary OPAQUE target unavailable"};

// Status texts the person sees.
inline constexpr std::string_view kTemporaryStarting =
    "Starting an independent temporary OPAQUE connection";
inline constexpr std::string_view kTemporaryWaiting =
    "Waiting for an authenticated QS Link connection";
inline constexpr std::string_view kTemporaryActive = "Encrypted temporary Companion session active";
inline constexpr std::string_view kTemporaryRejected = "Partner release rejected";
inline constexpr std::string_view kTemporaryReregistering =
    "Waiting to register the temporary Companion route";
inline constexpr std::string_view kTemporaryUnavailable = "Temporary OPAQUE connection unavailable";
inline constexpr std::string_view kTemporaryStoppedLocally = "Stopped locally";
inline constexpr std::string_view kTemporaryStopped = "Temporary OPAQUE session stopped";
inline constexpr std::string_view kTemporaryEnded = "Temporary OPAQUE session ended";
inline constexpr std::string_view kTemporaryTargetGone =
    "The temporary target is no longer available. Start a fresh session.";

// Bounds of the target's status output.
inline constexpr std::size_t kTemporaryStatusLimit = 1 << 20;  // 1 MiB in all
inline constexpr std::size_t kTemporaryLineLimit = 1 << 16;    // 64 KiB a line

// Fixed at start.
struct temporaryOPAQUEMaterial {
  std::string runRoot;  // "temporary-opaque-" + 32 hex, owner-only
  std::string sessionFile, passwordFile, lanAuthFile;
  std::string e2eeBinary, python, core;
  std::string relayAddress;  // host:port
  std::string routeMode;     // "relay", "lan" or "auto"
  std::string lanPublicHost;
  std::string routeHandle;              // 64 hex
  std::string sessionID;                // "temporary-companion-" + 32 hex
  std::string endpointID;               // 32 hex
  std::string computerID;               // 9 digits
  base::SecretBytes password;           // 48 hex characters
  base::SecretBytes lanAuthentication;  // 64 hex characters
  base::WallTime expiresAt;             // 4 h after the start
  base::WallTime sessionExpiresAt;      // 1 h after the start
};

// What View hands out.
struct temporaryOPAQUEView {
  bool Enabled = false;
  bool Active = false;
  std::string Status;
  std::string Error;
  base::SecretBytes CopyText;  // the guide; empty until published and after the end
  std::string RouteMode;
  std::string ExpiresAt;  // RFC 3339, whole seconds, UTC
};

// The start check, also run by the console and the web page before anything
// starts: a route mode of "relay", "lan" or "auto" (ErrTemporaryRouteMode); a
// relay address of a non-blank host and port without "://", in every mode
// (ErrTemporaryRelayAddress); outside "relay" a numeric IPv4 or IPv6 LAN
// address that is not unspecified, loopback or multicast (ErrTemporaryLANAddress).
base::Error validateTemporaryOPAQUEStart(std::string_view routeMode, std::string_view relayAddress,
                                         std::string_view lanAddress);

// `count` random bytes from `source`, or their lower-case hex text.
// ErrTemporaryRandomness without a source.
base::Result<base::SecretBytes> randomBytesFrom(base::Random* source, std::size_t count);
base::Result<std::string> randomHexFrom(base::Random* source, std::size_t count);

// Re-verifies `runtime`, creates the run directory inside `runDirectory`,
// draws the identifiers and secrets (route handle, session suffix, endpoint
// ID, password, LAN key, token, each raw draw wiped once its hex exists) and
// writes the three files and the workspace. On a failure after the run
// directory exists, the secrets are wiped and the directory removed.
base::Result<temporaryOPAQUEMaterial> prepareTemporaryOPAQUEMaterial(
    std::string_view runDirectory, std::string_view computerID, base::WallTime start,
    base::Random* random, const nativepackage::VerifiedProductNativePackage& runtime,
    std::string_view routeMode, std::string_view relayAddress, std::string_view lanAddress);

class temporaryOPAQUESession {
 public:
  temporaryOPAQUESession(const temporaryOPAQUESession&) = delete;
  temporaryOPAQUESession& operator=(const temporaryOPAQUESession&) = delete;
  ~temporaryOPAQUESession();

  // Under the lock: enabled and active, status, error, a copy of the guide,
  // route mode and the absolute end. On a null session only Enabled.
  static temporaryOPAQUEView View(const temporaryOPAQUESession* session);
  temporaryOPAQUEView View() const;

  // Sets "Stopped locally", kills the target and waits for the clean-up.
  // Runs once; later calls return at once. Never with the lock held.
  void Close();

  // True once the monitor has cleaned up; Wait blocks until then or until
  // `ctx` ends (its error).
  bool Ended() const { return done_.Notified(); }
  base::Error WaitEnded(const base::Context& ctx) const { return done_.Wait(ctx); }

  // Runs `fn` under the session's lock with the material and whether the
  // password and the guide are still there, so its output never shows a
  // half-cleaned session. `fn` must not call Close.
  void WithDirectAccess(
      const std::function<void(const temporaryOPAQUEMaterial&, bool available)>& fn) const;

 private:
  friend base::Result<std::shared_ptr<temporaryOPAQUESession>> startTemporaryOPAQUESessionForRoot(
      std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
      std::string_view);
  temporaryOPAQUESession() = default;

  static void monitor(std::shared_ptr<temporaryOPAQUESession> self, int statusFd);
  void handleLine(std::string_view line);
  void publishGuide(std::string_view lanRelay, std::string_view lanDiscovery);
  void finish(bool targetFailed);

  mutable std::mutex mu_;
  base::CancelFunc cancel_;
  base::ContextCallback killOnEnd_;
  std::shared_ptr<platform::Child> child_;
  base::Signal done_;
  std::once_flag closeOnce_;
  temporaryOPAQUEMaterial material_;
  std::string status_;
  std::string err_;
  base::SecretBytes copyText_;
  bool ended_ = false;    // the end's status is set
  bool closing_ = false;  // Close has run: later status lines change nothing
};

// Starts a session for the open package: its per-process run directory and
// the public ID of its identity. Errors as below.
base::Result<std::shared_ptr<temporaryOPAQUESession>> startTemporaryOPAQUESession(
    const commandbase::runningCompanion* running, std::string_view manifestPath,
    std::string_view routeMode, std::string_view relayAddress, std::string_view lanAddress);

// The start: ErrTemporaryRuntimeUnavailable (empty run directory, computer ID
// or manifest path, or no built-in manifest digest); the inputs trimmed, the
// mode lower-cased and checked (validateTemporaryOPAQUEStart); the runtime
// verified against the built-in digest (its error); the material; the target
// started ("temporary OPAQUE status channel unavailable" or "temporary OPAQUE
// target unavailable", the run directory removed).
base::Result<std::shared_ptr<temporaryOPAQUESession>> startTemporaryOPAQUESessionForRoot(
    std::string_view runDirectory, std::string_view computerID, std::string_view manifestPath,
    std::string_view routeMode, std::string_view relayAddress, std::string_view lanAddress);

}  // namespace productconsole
