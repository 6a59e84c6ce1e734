// The product window's shared record (`companionGUI`): the running companion,
// the customer start-up state, the account panel's record and the account
// commands of the window, and the native window's operations (its run over
// the renderer's streams, state build, actions and keys, hooks; documented in
// native_window.h, built by the product-window command).
//
// Locking: `mu` guards every field. It is never held while a companion is
// opened or closed, while an account task calls the account client or while
// the browser opener runs (it waits for an outside program); it is held across
// the selection check and the product start in ensureCustomerProduct. Order:
// `mu` before the account record's own lock, which is only held to copy its
// view; the window's state build also takes, under `mu` and each briefly, the
// product session's (and its lifecycle's), the console's access lock and the
// console output buffer's lock, never the buffer's lock while taking `mu`.
//
// Account commands: at most one runs (accountBusy), on a task of its own;
// "/account/cancel" is always accepted. A command parks admission of new
// product connections while it runs; a failed one leaves it parked, and only a
// later successful command resumes it. close waits for every account task
// before it closes the account client.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/customer_account.h"
#include "companion/cmd/qs-companion/customer_startup_state.h"
#include "companion/cmd/qs-companion/gui_product_view.h"
#include "companion/cmd/qs-companion/instance_lease.h"
#include "companion/companionwindow/frames.h"

namespace qscompanion {

// --- What the product window reads of its product session ---
class productConsole;
class connectionLifecycle;
class productLANControl;
class customerConsoleOutput;
struct openedPackagedProgram;

// The product session's view (gui_product_view.h) is what the window shows.
// --- end of the product window's session view ---

// The GUI product session (the product session of the window) as the panel
// uses it.
class customerGUIProductSession {
 public:
  virtual ~customerGUIProductSession() = default;
  // Stops or restarts admitting new product connections; true when the
  // state changed.
  virtual bool parkAdmission() = 0;
  virtual bool resumeAdmission() = 0;
  // Cancels the session, waits for its end and returns its clean-up error.
  virtual base::Error Close() = 0;

  // --- What the product window reads (each takes the session's own lock
  // briefly; none calls back into the record) ---
  virtual guiProductView View() { return {}; }
  // The session's graphical-only console, its connection lifecycle and its
  // direct LAN control; null when it has none.
  virtual std::shared_ptr<productConsole> console() { return nullptr; }
  virtual std::shared_ptr<connectionLifecycle> lifecycle() { return nullptr; }
  virtual std::shared_ptr<productLANControl> lanControl() { return nullptr; }
};

// What starts a GUI product session for the running companion (the product
// session's own starter): the companion, the manifest path, the account
// record, the console output, the development arms and the end callback.
struct customerProductStart {
  std::shared_ptr<runningCompanion> running;
  std::string manifest;
  std::shared_ptr<customerAccount> account;
  std::function<void(std::string_view)> consoleOutput;
  std::string developmentArms;
  std::function<void()> ended;
};
using startCustomerGUIProductSessionFunc =
    std::function<base::Result<std::shared_ptr<customerGUIProductSession>>(const customerProductStart&)>;

struct customerStartupPreference {
  bool PersistentIdentity = false;
  bool NextPersistentIdentity = false;
};

// The account paths of the window.
inline constexpr std::string_view kAccountLoginPath = "/account/login";
inline constexpr std::string_view kAccountRetryPath = "/account/retry";
inline constexpr std::string_view kAccountCancelPath = "/account/cancel";
inline constexpr std::string_view kAccountLogoutPath = "/account/logout";
inline constexpr std::string_view kAccountContextPath = "/account/context";
inline constexpr std::string_view kAccountRestoreSavedPath = "/account/restore-saved";

class companionGUI {
 public:
  // What the record needs from the program around it; the product-window
  // command fills it from its flags and build.
  struct environment {
    std::string root;            // the portable package root
    std::string manifest;        // the packaged runtime manifest path
    std::string securityRelay;
    std::string developmentArms;
    std::function<void(std::string_view)> consoleOutput;
    // The built-in verification of the manifest.
    std::function<base::Result<nativepackage::VerifiedProductNativePackage>(std::string_view manifest)> verify;
    // The per-user instance directory.
    std::function<base::Result<std::string>()> instanceDirectory;
    // Opens the persistent identity (openCustomerLocalCompanionWithSecurityRelay).
    customerCompanionOpener opener;
    // A new account record for the package root (newCustomerAccount).
    std::function<base::Result<std::shared_ptr<customerAccount>>(std::string_view root)> newAccount;
    startCustomerGUIProductSessionFunc startProduct;
    // The system browser (guilauncher::OpenAccountBrowser).
    std::function<base::Error(const std::string& url)> openBrowser;
    // --- The product window ---
    // The console output the window shows; when set, it is also the product
    // session's output (consoleOutput is then filled from it).
    std::shared_ptr<customerConsoleOutput> windowOutput;
    // The clock of the window's run time (the system continuous clock when
    // null).
    base::ContinuousClock* clock = nullptr;
  };

  explicit companionGUI(environment env);
  ~companionGUI();
  companionGUI(const companionGUI&) = delete;
  companionGUI& operator=(const companionGUI&) = delete;

  // The customer work's context begins; until then account commands are
  // refused. `opening` marks the window's first preparation.
  void beginCustomerWork(const base::Context& parent);
  void setOpening(bool opening);

  // The preference directory and whether this run uses the persistent
  // identity; the first answer is kept for the run.
  base::Result<std::pair<std::string, bool>> customerStartupChoice(const base::Context& ctx,
                                                                   std::string_view directory);
  // "identity-persistent" / "identity-session": the next start's choice.
  base::Error customerIdentityPreferenceCommand(bool persistent);
  // Closes an opened state the window no longer wants.
  base::Error retireCustomerStartupState(std::shared_ptr<runningCompanion> running,
                                         std::unique_ptr<customerSessionState> session);

  base::Result<std::shared_ptr<customerAccount>> prepareCustomerBase(const base::Context& ctx);
  base::Error ensureCustomerProduct(const base::Context& ctx);
  base::Error customerAccountCommand(std::string_view path, bool remember, std::string_view token,
                                     std::string_view choice);
  base::Error openCustomerAccountBrowser(const std::string& url);
  // The window's opening step: prepare, restore (initial) and start the
  // product; the first failure goes into the failed view and startupError.
  base::Error openCustomer(const base::Context& ctx);

  // Ends the customer work: cancels it, waits for every account task, closes
  // the product session, the account client, the companion and the session
  // identity; once, later calls return the first result.
  base::Error close();

  customerAccountView accountView() const;
  customerStartupPreference startupPreference() const;
  std::string startupError() const;
  std::shared_ptr<runningCompanion> runningCompanionShared() const;

  // --- The product window (native_window.h, window_state_build.cpp,
  // native_window_actions.cpp) ---
  // Runs the whole window: verifies the manifest, sets the version line and
  // runs the renderer until the window ends; the window error otherwise.
  base::Error serveNativeCustomer();
  // Starts the renderer (the program file opened and checked against the
  // package just before, run from that descriptor) and runs the window over
  // its streams.
  base::Error runNativeCustomer(const base::Context& ctx, const openedPackagedProgram& renderer);
  // The window over given streams (see nativeRendererStreams).
  struct nativeRendererStreams {
    base::Writer* input = nullptr;   // the renderer's standard input
    base::Reader* output = nullptr;  // the renderer's standard output
    std::function<void()> closeInput;
    std::function<void()> closeOutput;
    // Blocks until the renderer ended; its exit as an error (non-zero
    // status included).
    std::function<base::Error()> wait;
    std::function<void()> kill;
  };
  base::Error runNativeCustomerPipes(const base::Context& ctx, nativeRendererStreams streams,
                                     std::function<base::Error(const base::Context&)> startup);
  // The current state frame, built under the record's lock.
  companionwindow::State nativeCustomerState();
  // One action of the renderer; the window error or the action's own.
  base::Error nativeCustomerAction(const companionwindow::Action& action);
  base::Error nativeCustomerKey(std::string_view key);
  // The reopen hook's body: raises the show sequence; the window error once
  // the record is closed.
  base::Error showNativeCustomer();
  // The parked-yield hook of the product window.
  ParkedYieldAnswer customerParkedYield();
  // The product session's end callback: forgets the session, marks the exit
  // pending and ends the window.
  void productSessionEnded();
  // Closes `stop` once.
  void stopWindow();
  // Closed once the window is to end.
  const base::Signal& stopSignal() const { return stop_; }
  void setNativeVersion(std::string version);
  std::uint64_t nativeShowSequence() const;
  // --- end of the product window ---

 private:
  void runAccountTask(std::string path, bool remember, std::string token, std::string choice,
                      base::Context ctx, std::shared_ptr<customerAccount> account);
  base::Error closeOnce();

  const environment env_;
  mutable std::mutex mu_;
  std::shared_ptr<runningCompanion> running_;
  std::shared_ptr<customerAccount> customerAccount_;
  std::optional<base::Context> customerContext_;
  std::optional<base::CancelFunc> customerCancel_;
  bool accountBusy_ = false;
  std::optional<base::CancelFunc> accountCancel_;
  base::WaitGroup customerWork_;
  bool customerClosed_ = false;
  bool opening_ = false;
  std::shared_ptr<customerGUIProductSession> product_;
  std::unique_ptr<customerSessionState> sessionState_;
  std::string startupError_;
  std::string preferenceDirectory_;
  std::optional<customerStartupPreference> startupPreference_;
  base::Error runningCloseErr_;
  std::mutex taskMu_;  // guards task_ only
  std::jthread task_;  // the latest account task
  std::once_flag closeOnce_;
  base::Error closeErr_;

  // --- The product window's fields (guarded by mu_) ---
  base::ContinuousClock& windowClock() const;
  std::shared_ptr<customerConsoleOutput> consoleOutput_;
  base::Signal stop_;
  std::once_flag stopOnce_;
  bool productExitPending_ = false;
  std::shared_ptr<base::Signal> startupDone_;
  std::uint64_t nativeShowSequence_ = 0;
  std::optional<base::ContinuousTime> nativeStarted_;
  std::string nativeVersion_;
  std::shared_ptr<void> passwordBootstrap_;  // a productRelayAccess
  std::optional<base::CancelFunc> stopWake_;  // wakes the window's main loop
  // --- end of the product window's fields ---
};

}  // namespace qscompanion
