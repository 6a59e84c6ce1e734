// The GUI record (`companionGUI`) of the product window and the developer
// page: the running companion and its product session, the customer start-up
// state, the account panel's record and the account commands of the window,
// the native window's operations (its run over the renderer's streams, state
// build, actions and keys, hooks; documented in native_window.h, built by the
// product-window command) and the developer page's (developer_page.h, built by
// the developer-web-ui command); the end of the product session and the
// once-only close serve both.
//
// Locking: `mu` guards every field. It is never held while a companion is
// opened or closed, while an account task calls the account client or while
// the browser opener runs (it waits for an outside program), nor across a
// diagnostic session's start or close, an end wait or the page's rendering;
// it is held across the selection check and the product start in
// ensureCustomerProduct and the page's product start (both only build the
// session and start its task) and the launcher's writing. Order:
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

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/timer.h"
#include "companion/cmd/qs-companion/companiongui/customer_startup_state.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_sessions.h"
#include "companion/cmd/qs-companion/companiongui/gui_product_view.h"
#include "companion/cmd/qs-companion/companiongui/random_token.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/companionwindow/frames.h"
#include "companion/rawendpoint/http_server.h"

namespace commandbase {
class runningCompanion;
struct localCompanionOptions;
struct openedPackagedProgram;
}  // namespace commandbase

namespace companiongui {

class customerAccount;
struct customerAccountView;
class customerConsoleOutput;
class nativeActionQueue;

// What starts a GUI product session for the running companion (the product
// session's own starter): the companion, the manifest path, the account
// record, the console output, the development arms and the end callback.
struct customerProductStart {
  std::shared_ptr<commandbase::runningCompanion> running;
  std::string manifest;
  std::shared_ptr<customerAccount> account;
  std::function<void(std::string_view)> consoleOutput;
  std::string developmentArms;
  std::function<void()> ended;
};
using startCustomerGUIProductSessionFunc =
    std::function<base::Result<std::shared_ptr<guiProductSession>>(const customerProductStart&)>;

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

// The GUI record shared by the product window, its account panel and the
// developer page. Each uses its own part of the record (the window the
// account and window fields, the page its tokens, launcher, origin and
// diagnostic modes); both share the running companion, the product session,
// the pending product exit, the stop signal and the once-only close.
class companionGUI {
 public:
  // What the record needs from the program around it; the product-window and
  // developer-web-ui commands fill it from their flags and build.
  struct environment {
    std::string root;      // the portable package root
    std::string manifest;  // the packaged runtime manifest path; the page offers no product
                           // session and no modes without one
    std::string securityRelay;
    std::string developmentArms;
    // The page's tokens are drawn from it (the system source when null).
    base::Random* random = nullptr;
    std::function<void(std::string_view)> consoleOutput;
    // The built-in verification of the manifest.
    std::function<base::Result<nativepackage::VerifiedProductNativePackage>(
        std::string_view manifest)>
        verify;
    // The per-user instance directory.
    std::function<base::Result<std::string>()> instanceDirectory;
    // Opens the persistent identity (openCustomerLocalCompanionWithSecurityRelay).
    customerCompanionOpener opener;
    // A new account record for the package root (newCustomerAccount).
    std::function<base::Result<std::shared_ptr<customerAccount>>(std::string_view root)> newAccount;
    startCustomerGUIProductSessionFunc startCustomerProduct;
    // The system browser (guilauncher::OpenAccountBrowser).
    std::function<base::Error(const std::string& url)> openBrowser;
    // --- The product window ---
    // The console output the window shows; when set, it is also the product
    // session's output (consoleOutput is then filled from it).
    std::shared_ptr<customerConsoleOutput> windowOutput;
    // The clock of the window's run time and its renderer's end wait, and of
    // the page's end drain (the system continuous clock when null).
    base::ContinuousClock* clock = nullptr;
    // --- The developer page (developer_page.h) ---
    std::string defaultRelay;     // pre-filled in the two start forms
    std::ostream* out = nullptr;  // the launcher line with --no-open
    // Opens the package beside the program (openLocalCompanion by default).
    std::function<base::Result<std::unique_ptr<commandbase::runningCompanion>>(
        std::string_view root, commandbase::localCompanionOptions)>
        open;
    startGUIProductSessionFunc startProduct;   // null: the product listener is unavailable
    startGUIProductCurlSessionFunc startCurl;  // null: the curl mode does not start
    validateModeStartFunc validateCurl;
    startGUITemporarySessionFunc startTemporary;  // null: startPageTemporaryOPAQUE
    // Hands the launcher to the default browser (guilauncher::OpenLauncher).
    std::function<base::Error(std::string_view path)> openLauncher;
  };

  // Draws the page's nonce (24 bytes), CSRF token (24) and session token (32)
  // in this order and starts with an open stop signal.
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
  base::Error retireCustomerStartupState(std::shared_ptr<commandbase::runningCompanion> running,
                                         std::unique_ptr<customerSessionState> session);

  base::Result<std::shared_ptr<customerAccount>> prepareCustomerBase(const base::Context& ctx);
  base::Error ensureCustomerProduct(const base::Context& ctx);
  base::Error customerAccountCommand(std::string_view path, bool remember, std::string_view token,
                                     std::string_view choice);
  base::Error openCustomerAccountBrowser(const std::string& url);
  // The window's opening step: prepare, restore (initial) and start the
  // product; the first failure goes into the failed view and startupError.
  base::Error openCustomer(const base::Context& ctx);

  // Once: marks the record closed, cancels the customer work and waits for
  // the start-up task and every account task, runs closeRunning, closes the
  // account client and (when nothing failed so far) the session identity,
  // clears the console output, closes stop and removes the launcher; later
  // calls return the first result.
  base::Error close();
  // Stops every mode and closes the product session and the running
  // companion; this call's error (also joined into the record's close error).
  base::Error closeRunning();
  // The end callback of a product session started for `running`: forgets the
  // session and marks the exit pending, so that stop is closed once no
  // diagnostic mode is left or starting.
  void productSessionEnded(const std::shared_ptr<commandbase::runningCompanion>& running);
  // Closes stop once (and wakes the window's main loop).
  void closeStop();
  // Arms the record's timer to close stop once after `delay` (unless it is
  // armed already or stop is closed); its callback only closes stop.
  void closeStopAfter(std::chrono::milliseconds delay);
  // The stop signal and its once-guard, shared with the delayed stop's timer
  // callback so that it never reaches into the record.
  struct stopSignal {
    base::Context ctx;
    base::CancelFunc cancel;
    std::shared_ptr<std::once_flag> once = std::make_shared<std::once_flag>();
  };
  // Ends once stop has been closed.
  const base::Context& stopped() const { return stop_.ctx; }

  customerAccountView accountView() const;
  customerStartupPreference startupPreference() const;
  std::string startupError() const;
  std::shared_ptr<commandbase::runningCompanion> runningCompanionShared() const;

  // --- The product window (native_window.h, window_state_build.cpp,
  // native_window_actions.cpp) ---
  // Runs the whole window: verifies the manifest, sets the version line and
  // runs the renderer until the window ends; the window error otherwise.
  base::Error serveNativeCustomer();
  // Starts the renderer (the program file opened and checked against the
  // package just before, run from that descriptor) and runs the window over
  // its streams.
  base::Error runNativeCustomer(const base::Context& ctx,
                                const commandbase::openedPackagedProgram& renderer);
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
  instancelease::ParkedYieldAnswer customerParkedYield();
  void setNativeVersion(std::string version);
  std::uint64_t nativeShowSequence() const;
  // --- end of the product window ---

  // --- The developer page (developer_page.h, developer_page_server.cpp,
  // developer_page_routes.cpp) ---
  // Listens on `listen`, refuses a non-loopback address before any file is
  // written (ErrGUILoopback), writes the launcher for
  // "http://<address>/bootstrap/<nonce>", prints "Telvora Companion GUI
  // launcher: <path>" with `noOpen` or opens it, and serves until stop, a
  // serving failure or the end of `interrupt`. Then closes the record (close)
  // and drains the listener's connections. Errors: listen, loopback, launcher
  // and opener errors; a serving error; ErrCustomerProtectedStore when
  // closing failed.
  base::Error serve(std::string_view listen, bool noOpen, const base::Context& interrupt);
  // One request (the HTTP layer's reply handler).
  void ServeHTTP(const rawendpoint::Exchange& exchange, rawendpoint::Request& request,
                 rawendpoint::ReplyWriter& writer);
  // The launcher's path while the file exists.
  std::string launcherPath() const;
  // --- end of the developer page ---

 private:
  // The window's tasks (customer_window_tasks.cpp): the account command
  // task (`cancel` ends its own context once it has reported under mu_),
  // the opening task (`done` closed on every path, after opening_ was
  // cleared) and the action worker (`finished` closed before it returns).
  void runAccountTask(std::string path, bool remember, std::string token, std::string choice,
                      base::Context ctx, base::CancelFunc cancel,
                      std::shared_ptr<customerAccount> account);
  void runOpeningTask(const std::function<base::Error(const base::Context&)>& startup,
                      const base::Context& window, const std::shared_ptr<base::Signal>& done);
  void runActionWorker(nativeActionQueue& work, const base::Context& loop, base::Signal& finished);
  base::Error closeOnce();
  // The window's run time, the renderer's end wait and the page's end drain
  // run on it.
  base::ContinuousClock& clock() const;
  // Closes stop once no product session, diagnostic mode or start is left
  // after the product session ended by its exit rule.
  void finishPendingProductExit();
  // A product session's end callback for `running` that does not keep the
  // companion alive.
  std::function<void()> productEndCallback(
      const std::shared_ptr<commandbase::runningCompanion>& running);

  // The page's handlers.
  struct reply;
  struct form;
  void handle(const rawendpoint::Exchange& exchange, rawendpoint::Request& request, reply& out);
  void bootstrap(std::string_view path, reply& out);
  void route(const std::string& method, std::string_view path, const rawendpoint::Request& request,
             const rawendpoint::Exchange& exchange, reply& out);
  bool readForm(const rawendpoint::Exchange& exchange, form& f, reply& out);
  void render(reply& out, unsigned status, std::string_view message);
  void unlock(form& f, reply& out);
  void stopLocal(reply& out);
  void setProductParking(form& f, bool park, reply& out);
  void productDecision(form& f, bool join, reply& out);
  // The Join and Login forms' answers (page_confirmation_forms.cpp), the form's
  // "csrf" already checked: the product session is read under mu_ and the
  // answer submitted after it is released; true when a matching
  // confirmation took it.
  bool confirmProductJoin(const pageFormFields& form);
  bool confirmProductLogin(const pageFormFields& form);
  void startMode(form& f, bool temporary, reply& out);
  void stopMode(form& f, bool temporary, reply& out);
  void curlAction(form& f, std::string_view action, reply& out);
  void productStatus(const rawendpoint::Request& request, reply& out);
  void watchDiagnosticEnd(bool temporary, std::shared_ptr<void> session);
  void watchEnd(const std::shared_ptr<guiProductCurlSession>& curl,
                const std::shared_ptr<guiTemporarySession>& temp);

  const environment env_;
  mutable std::mutex mu_;
  // The page's tokens (nonce emptied at its first use), its launcher while
  // the file exists and the origin its posts must carry.
  std::string nonce_, session_, csrf_;
  std::string launcher_;
  std::string origin_;
  bool runningKeepWaiting_ = false, runningCooperative_ = false;  // the page's running settings
  std::shared_ptr<guiProductCurlSession> curl_;
  std::shared_ptr<guiTemporarySession> temporary_;
  bool curlStarting_ = false, temporaryStarting_ = false;
  bool productExitPending_ = false;
  stopSignal stop_;
  base::Timer stopTimer_;  // the page's delayed stop
  std::shared_ptr<commandbase::runningCompanion> running_;
  std::shared_ptr<customerAccount> customerAccount_;
  std::optional<base::Context> customerContext_;
  std::optional<base::CancelFunc> customerCancel_;
  bool accountBusy_ = false;
  std::optional<base::CancelFunc> accountCancel_;
  base::WaitGroup customerWork_;
  bool customerClosed_ = false;
  bool opening_ = false;
  std::shared_ptr<guiProductSession> product_;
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
  std::shared_ptr<customerConsoleOutput> consoleOutput_;
  std::shared_ptr<base::Signal> startupDone_;
  std::uint64_t nativeShowSequence_ = 0;
  std::optional<base::ContinuousTime> nativeStarted_;
  std::string nativeVersion_;
  std::shared_ptr<void> passwordBootstrap_;   // a productRelayAccess
  std::optional<base::CancelFunc> stopWake_;  // wakes the window's main loop
  // --- end of the product window's fields ---

  // The end watchers of the page's diagnostic modes: a finished one is joined
  // when the next starts, the rest at close.
  struct watcher {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex watchMu_;
  std::vector<watcher> watchers_;
};

}  // namespace companiongui
