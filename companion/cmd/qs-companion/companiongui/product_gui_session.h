// The product GUI session: the product host that the local companion window
// runs for one unlocked package. It keeps this computer reachable for a
// controller (one product connection attempt at a time waits for its
// controller, at most two attempts are alive), applies the connection
// lifecycle (exit policy, park and resume), publishes the connection
// information wrapped in the standalone fresh-agent guide, carries the local
// Join and Login confirmations to the page and the page's answers back, and
// offers one snapshot, View, for the developer page and the native window.
//
// Two modes, fixed at start:
//   - page mode (startGUIProductSession): each attempt prepares a product
//     connection of the package and runs it with a bounded eight-hour
//     maintenance window whose confirmations are answered through the page's
//     forms (page_confirmations.cpp); diagnostics are discarded;
//   - customer mode (startCustomerGUIProductSession): each attempt is the
//     window's customer attempt (runCustomerOnce) over the session's
//     graphical-only console, admission limit, exit action queue and account;
//     diagnostics go to the window's console output.
//
// Tasks: one run loop, which alone owns its counters, flags and the set of
// diagnostic lines written (at most 16); at most two attempt workers; the
// product connection's tasks that call the observers and confirmations; the
// page's and window's tasks that call View, the parking calls and submits.
// Workers report to the run loop through a queue of four events; the ready
// and completion reports wait for room until the session ends, the
// route-ready report until its attempt ends. `control` coalesces wake-ups
// after park or resume (capacity one, never waits).
//
// Locking: `mu_` guards the texts, the pending error's attempt, the clean-up
// error, the pending Join and Login requests and the pending admission.
// Nothing waits while holding it: cancel functions are called after it is
// released, decisions are offered to their one-slot queues without waiting.
// Order: the window's lock before `mu_`; `mu_` before the lifecycle's and the
// console's locks, which View takes while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/companiongui/gui_product_view.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace cspsessionhosts {
struct CooperativeAdmissionPrompt;
struct JoinConsentPrompt;
class LocalAccountTarget;
struct LoginConsentPrompt;
struct ProductRunConfig;
}  // namespace cspsessionhosts

namespace commandbase {
class exitActionQueue;
class runningCompanion;
}  // namespace commandbase

namespace productconsole {
class localCalibrationOwner;
class productConsole;
}  // namespace productconsole

namespace continuous {
class Clock;
}  // namespace continuous
namespace cspcontinuous {
class Limit;
}  // namespace cspcontinuous
namespace e2ee {
class LocalTextWriter;
}  // namespace e2ee
namespace nativepackage {
struct VerifiedProductNativePackage;
}  // namespace nativepackage

namespace companiongui {

class customerAccount;
class customerAccountClient;
struct customerAttempt;

inline const base::FixedError ErrGUIProductListenerUnavailable{"GUI product listener unavailable"};
inline const base::FixedError ErrCustomerAccountStateUnavailable{
    "customer account state unavailable"};

// The page's Join and Login confirmation results.
inline const base::FixedError ErrJoinExceededPolicy{
    "authenticated Join exceeded local product policy"};
inline const base::FixedError ErrLoginExceededPolicy{
    "authenticated Login exceeded local product policy"};
inline const base::FixedError ErrJoinDecisionBinding{"local Join decision binding unavailable"};
inline const base::FixedError ErrLoginDecisionBinding{"local Login decision binding unavailable"};
inline const base::FixedError ErrJoinConfirmationRejected{"local Join confirmation rejected"};
inline const base::FixedError ErrLoginConfirmationRejected{"local Login confirmation rejected"};
inline const base::FixedError ErrJoinAccessSelection{"local Join access selection rejected"};
inline const base::FixedError ErrLoginAccessSelection{"local Login access selection rejected"};

// The status texts.
inline constexpr std::string_view kGUIPreparing = "Preparing a fresh connection";
inline constexpr std::string_view kGUIWaiting = "Waiting for an authenticated QS Link connection";
inline constexpr std::string_view kGUIJoinRequired =
    "Fresh local Join approval required · desktop viewing, input and optional clipboard sharing "
    "are in scope";
inline constexpr std::string_view kGUILoginRequired =
    "Separate local Login approval required · QS Link clipboard sharing starts off and requires a "
    "local "
    "toggle there";
inline constexpr std::string_view kGUISessionActive = "Encrypted application session active";
inline constexpr std::string_view kGUIRetrying = "Retrying a rejected or unavailable connection";
inline constexpr std::string_view kGUIParkedActive =
    "Companion parked; existing connections remain active";
inline constexpr std::string_view kGUIParkedClosed = "Companion parked; new connections are closed";
inline constexpr std::string_view kGUICustomerReady =
    "Bereit für eine Verbindungsanfrage. Ihre Zustimmung steht noch aus.";
inline constexpr std::string_view kGUICalibrationCloseFailed =
    "Lokale Kalibrierung konnte nicht vollständig beendet werden.";

// At most this many distinct diagnostic lines are written per session.
inline constexpr std::size_t kGUIDiagnosticLines = 16;

// One prepared product connection of a page-mode attempt.
class guiPreparedConnection {
 public:
  virtual ~guiPreparedConnection() = default;
  // The connection information copy text.
  virtual base::Result<std::string> CopyText() const = 0;
  // Hands the connection back; acts only while the package still holds it
  // unclaimed.
  virtual void Abandon() = 0;
};

// What a page-mode attempt needs of the package: prepare, Registry time,
// run root and the observed run (LocalPackage in the program).
class guiProductConnectionPort {
 public:
  virtual ~guiProductConnectionPort() = default;
  virtual base::Result<std::unique_ptr<guiPreparedConnection>> Prepare(
      const base::Context& ctx) = 0;
  virtual base::Result<base::WallTime> RegistryTime() const = 0;
  virtual std::string RunRoot() const = 0;
  virtual base::Error Run(const base::Context& ctx, std::function<base::Error()> relayOpened,
                          std::function<base::Error()> published,
                          std::function<base::Error()> ready,
                          cspsessionhosts::ProductRunConfig config) = 0;
};

// The port over an open package; `package` must outlive it.
std::shared_ptr<guiProductConnectionPort> localPackageGUIConnection(
    csplocalpackage::LocalPackage& package);

// What a session is built over. The start operations fill it from the
// running companion; every part can be given instead.
struct guiProductSessionParts {
  std::string manifest;
  std::string digest;  // the built-in runtime manifest digest
  std::string runRoot;
  // The package verification against manifest and digest.
  std::function<base::Result<nativepackage::VerifiedProductNativePackage>()> verify;
  // Page mode: the package's connections.
  std::shared_ptr<guiProductConnectionPort> connection;
  // The continuous clock of the diagnostic pause, the admission limit and the
  // run configurations (the system's when null).
  std::shared_ptr<continuous::Clock> clock;
  base::ContinuousClock* pauseClock = nullptr;
  // Customer mode: the account target of an attempt and the product attempt
  // over the session's console and output.
  std::function<base::Result<std::shared_ptr<cspsessionhosts::LocalAccountTarget>>(
      const base::Context&, const std::shared_ptr<customerAccountClient>&)>
      newTarget;
  std::function<std::function<base::Error(const base::Context&, const customerAttempt&)>(
      std::shared_ptr<productconsole::productConsole>, std::shared_ptr<e2ee::LocalTextWriter>)>
      customerRunner;
  // Customer mode: the console's calibration owner (newLocalCalibrationOwner
  // for the run root, manifest and digest when empty).
  std::function<base::Result<std::shared_ptr<productconsole::localCalibrationOwner>>()> calibration;
};

// A pending Join and Login request of the page (page_confirmation_requests.h).
struct guiProductJoinRequest;
struct guiProductLoginRequest;

// One started attempt; compared by identity.
struct guiProductAdmissionAttempt {
  std::uint64_t generation = 0;
};

class productGUISession final : public guiProductSession,
                                public std::enable_shared_from_this<productGUISession> {
 public:
  // Both modes over `parts`. Errors: ErrGUIProductListenerUnavailable
  // without a manifest, run root, verification or (page mode) connection
  // port, or for a digest that is not 64 lower-case hexadecimal characters;
  // the verification's error; ErrExitPolicyRejected; customer mode:
  // ErrCustomerAccountStateUnavailable without an account client, the
  // admission limit's or the calibration owner's error. Nothing keeps
  // running after a failure.
  static base::Result<std::shared_ptr<productGUISession>> start(
      guiProductSessionParts parts, std::string_view exitPolicy,
      std::shared_ptr<customerAccount> account, std::shared_ptr<e2ee::LocalTextWriter> output,
      std::function<void()> onClose, bool customer);

  ~productGUISession() override;

  guiProductView View() const override;
  bool parkAdmission() override;
  bool resumeAdmission() override;
  bool lifecycleReady() const override { return lifecycle_ != nullptr; }
  bool lifecycleParked() const override { return lifecycle_ && lifecycle_->isParked(); }
  // Cancels the session, waits until the run loop finished and returns the
  // clean-up error.
  base::Error Close() override;
  std::shared_ptr<productconsole::productConsole> console() const override { return console_; }
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle() const override {
    return lifecycle_;
  }
  bool submitJoin(std::string_view token, std::string_view action, bool cooperative,
                  bool receipt) override;
  bool submitLogin(std::string_view token, bool cooperative, bool receipt) override;

  base::Error cleanupError() const;
  void recordCleanupError(const base::Error& err);
  // Ends once the run loop has finished its clean-up.
  const base::Signal& done() const { return done_; }

  // The confirmations of a window [start, end] (page_confirmations.cpp,
  // page_login_confirmation.cpp): a cspsessionhosts::LocalJoinConsent and a
  // cspsessionhosts::LocalLoginConsent.
  std::function<std::tuple<std::string, std::string, bool, base::Error>(
      const base::Context&, const cspsessionhosts::JoinConsentPrompt&)>
  confirmJoin(cspcompanionrecords::MaintenanceInstant start,
              cspcompanionrecords::MaintenanceInstant end);
  std::function<std::tuple<bool, base::Error>(const base::Context&,
                                              const cspsessionhosts::LoginConsentPrompt&)>
  confirmLogin(cspcompanionrecords::MaintenanceInstant start,
               cspcompanionrecords::MaintenanceInstant end, base::Context attempt);

 private:
  struct connectionEvent {
    bool ready = false;
    bool complete = false;
    bool routeReady = false;
    std::uint64_t generation = 0;
    std::shared_ptr<guiProductAdmissionAttempt> attempt;
    base::Error err;
  };
  struct inbox;
  struct worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };

  productGUISession() = default;
  // The run loop's inbox and a nudge of it (product_gui_session.cpp).
  static std::shared_ptr<inbox> newInbox();
  static void nudge(const std::shared_ptr<inbox>& box);
  void run();
  void startAttempt();
  void attemptWorker(base::CancelableContext actx,
                     std::shared_ptr<guiProductAdmissionAttempt> attempt,
                     std::shared_ptr<std::atomic<bool>> authenticated);
  base::Error runOnce(const base::Context& ctx, std::function<void()> routeReady,
                      std::function<base::Error()> authenticated);
  bool applyExitAction(commandbase::connectionExitAction action);
  void handleEvent(connectionEvent ev);
  void diagnose(const connectionEvent& ev);

  void setState(std::string_view status, std::string_view err, std::string_view copyText);
  void reportAttemptError(std::string_view text,
                          std::shared_ptr<guiProductAdmissionAttempt> attempt);
  void clearRecoveredPreparationError(const std::shared_ptr<guiProductAdmissionAttempt>& event,
                                      const std::shared_ptr<guiProductAdmissionAttempt>& waiting);
  void clearPublishedConnection(std::string_view text);
  std::string copyTextValue() const;
  void setPendingAdmission(base::CancelFunc cancel, std::shared_ptr<std::atomic<bool>> flag);
  void clearPendingAdmission();
  void cancelPendingAdmission();
  void wake();
  void clearJoin(const std::shared_ptr<guiProductJoinRequest>& request);
  void clearLogin(const std::shared_ptr<guiProductLoginRequest>& request);

  // Fixed at start.
  guiProductSessionParts parts_;
  bool customer_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal done_;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle_;
  std::function<void()> onClose_;
  std::shared_ptr<productconsole::productConsole> console_;
  std::shared_ptr<productconsole::localCalibrationOwner> calibration_;
  std::shared_ptr<cspcontinuous::Limit> admissionLimit_;  // guarded (customer mode)
  std::shared_ptr<commandbase::exitActionQueue> lifecycleActions_;
  std::shared_ptr<customerAccount> account_;
  std::shared_ptr<e2ee::LocalTextWriter> output_;
  std::shared_ptr<inbox> inbox_;
  std::thread loop_;

  mutable std::mutex mu_;
  std::string copyText_, status_, err_;
  std::shared_ptr<guiProductAdmissionAttempt> prepareError_;
  base::Error cleanupErr_;
  std::shared_ptr<guiProductJoinRequest> join_;
  std::shared_ptr<guiProductLoginRequest> login_;
  std::optional<base::CancelFunc> pendingCancel_;
  std::shared_ptr<std::atomic<bool>> pendingAuth_;

  // The run loop's own.
  int workersAlive_ = 0;
  bool waiting_ = false;
  std::shared_ptr<guiProductAdmissionAttempt> waitingAttempt_;
  bool endFlag_ = false;
  std::set<std::string> written_;
  std::vector<worker> workers_;
};

// " · Authorized until (local time): " and `expiry` in the local zone
// ("05.03.2026 14:07 CET") after `status`; a zero expiry leaves it alone.
std::string guiProductApprovalStatus(std::string_view status, base::WallTime expiry);
// The second-controller details of `prompt`; none unless it lists exactly
// one active attachment.
std::optional<guiCooperativeView> guiProductCooperativeViewFor(
    const std::optional<cspsessionhosts::CooperativeAdmissionPrompt>& prompt);

// Page mode for the running companion; output discarded.
base::Result<std::shared_ptr<guiProductSession>> startGUIProductSession(
    std::shared_ptr<commandbase::runningCompanion> running, std::string_view manifest,
    std::string_view developmentArms, std::string_view exitPolicy, std::function<void()> onClose);
// Customer mode for the running companion, exit policy "wait".
base::Result<std::shared_ptr<guiProductSession>> startCustomerGUIProductSession(
    std::shared_ptr<commandbase::runningCompanion> running, std::string_view manifest,
    std::shared_ptr<customerAccount> account, std::function<void(std::string_view)> output,
    std::string_view developmentArms, std::function<void()> onClose);

}  // namespace companiongui
