// The developer web page ("developer-web-ui"): a small HTML page on a
// loopback HTTP listener through which a developer unlocks the portable
// vault, sees the companion's identity, runs the organization product
// session and switches to one diagnostic mode (temporary OPAQUE or pinned
// curl) at a time.
//
//   developerPage page(env);                 // fresh nonce, CSRF and session tokens
//   base::Error err = page.serve("127.0.0.1:0", /*noOpen=*/true, interrupt);
//
// Access: the page is reached through a private launcher file in "run" below
// the package root whose link carries a one-time bootstrap nonce. The first
// GET of "/bootstrap/<nonce>" answers 200 with the session cookie
// "qs_companion" (HttpOnly, SameSite=Strict, path "/") and a tiny page whose
// meta refresh goes to "/": a browser that came from the file:// launcher is
// on a cross-site navigation and withholds a SameSite=Strict cookie from a
// redirect's follow-up, so the refresh starts a same-origin navigation that
// carries it. Every other request needs that cookie; every POST an "Origin"
// equal to the page's own origin ("http://" and the listener's address) and
// a form whose "csrf" field equals the page's token. Tokens are compared in
// constant time.
//
// Answers carry "Cache-Control: no-store", "X-Content-Type-Options: nosniff",
// "Referrer-Policy: same-origin" (the bootstrap "no-referrer") and
// "X-Frame-Options: DENY"; pages also the Content-Security-Policy
// kDeveloperPageCSP, which allows the status script (a static file) and
// nothing inline.
//
// Forms: at most 65536 bytes; the body and the passphrase are held in wiping
// storage and the passphrase never enters a plain copy.
//
// Locking: the page lock guards every field. It is never held while a
// companion is opened or closed, a diagnostic session is started or closed,
// a session's end is awaited, or the page is written; handlers read under the
// lock, work without it and write back under it, re-checking that the
// companion and the starting flag are unchanged. Creating the product session
// (which only builds it and starts its task) and writing the launcher happen
// under the lock. Order: the page lock before any session's own lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/timer.h"
#include "companion/cmd/qs-companion/developer_page_sessions.h"
#include "companion/cmd/qs-companion/local_companion.h"
#include "companion/rawendpoint/http_server.h"

namespace qscompanion {

inline const base::Error ErrGUILoopback = base::Error::Fixed("Companion GUI must bind to loopback");
inline const base::Error ErrGUIManifest =
    base::Error::Fixed("GUI product Host requires its build-bound native runtime manifest");

inline constexpr std::string_view kDeveloperPageCSP =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'self'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
inline constexpr std::string_view kDeveloperPageCookie = "qs_companion";
inline constexpr std::size_t kDeveloperFormLimit = 65536;
// Connections served at once; a further one is closed at once.
inline constexpr std::size_t kDeveloperPageConnections = 16;

// True when `address` ("host:port", "[v6]:port") names a loopback IP address.
bool companionGUILoopback(std::string_view address);

struct developerPageEnvironment {
  std::string root;      // the portable package root
  std::string manifest;  // the runtime manifest path; empty: no product session, no modes
  std::string defaultRelay;  // pre-filled in the two start forms
  base::Random* random = nullptr;  // null: the system source
  std::ostream* out = nullptr;     // the launcher line with --no-open
  // Opens the package beside the program (openLocalCompanion by default).
  std::function<base::Result<std::unique_ptr<runningCompanion>>(std::string_view root,
                                                               localCompanionOptions)>
      open;
  startGUIProductSessionFunc startProduct;  // null: the product listener is unavailable
  startGUIProductCurlSessionFunc startCurl;  // null: the curl mode does not start
  validateModeStartFunc validateCurl;
  startGUITemporarySessionFunc startTemporary;  // null: startPageTemporaryOPAQUE
  std::shared_ptr<guiProductDecisions> decisions;
  // Hands the launcher to the default browser (guilauncher::OpenLauncher).
  std::function<base::Error(std::string_view path)> openLauncher;
};

class developerPage {
 public:
  explicit developerPage(developerPageEnvironment env);
  ~developerPage();
  developerPage(const developerPage&) = delete;
  developerPage& operator=(const developerPage&) = delete;

  // Listens on `listen`, refuses a non-loopback address before any file is
  // written (ErrGUILoopback), writes the launcher for
  // "http://<address>/bootstrap/<nonce>", prints "Telvora Companion GUI
  // launcher: <path>" with `noOpen` or opens it, and serves until the page's
  // stop, a serving failure or the end of `interrupt`. Then closes the page
  // (close) and the listener. Errors: listen, loopback, launcher and opener
  // errors; a serving error; ErrCustomerProtectedStore when closing failed.
  base::Error serve(std::string_view listen, bool noOpen, const base::Context& interrupt);

  // One request (the HTTP layer's reply handler).
  void ServeHTTP(const rawendpoint::Exchange& exchange, rawendpoint::Request& request,
                 rawendpoint::ReplyWriter& writer);

  // The end callback of a product session started for `running`: the page
  // ends once no diagnostic mode is left.
  void productSessionEnded(const std::shared_ptr<runningCompanion>& running);
  // Stops every mode and closes the running companion; this call's error.
  base::Error closeRunning();
  // Once: closeRunning and the launcher removed; later calls return the same.
  // Once it has begun, "/unlock" opens nothing (an open still running closes
  // its package again) and no mode starts.
  base::Error close();

  // Ends when the page's stop has been closed.
  const base::Context& stopped() const { return stop_.ctx; }
  // The launcher's path while the file exists.
  std::string launcherPath() const;

 private:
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
  void startMode(form& f, bool temporary, reply& out);
  void stopMode(form& f, bool temporary, reply& out);
  void curlAction(form& f, std::string_view action, reply& out);
  void productStatus(const rawendpoint::Request& request, reply& out);
  void finishPendingProductExit();
  void watchDiagnosticEnd(bool temporary, std::shared_ptr<void> session);
  void watchEnd(const std::shared_ptr<guiProductCurlSession>& curl,
                const std::shared_ptr<guiTemporarySession>& temp);
  void closeStop();
  base::Error closeOnce();

  developerPageEnvironment env_;
  mutable std::mutex mu_;
  std::string nonce_, session_, csrf_;
  std::string launcher_;
  std::string origin_;
  std::shared_ptr<runningCompanion> running_;
  bool runningKeepWaiting_ = false, runningCooperative_ = false;  // its settings
  std::shared_ptr<guiProductSession> product_;
  std::shared_ptr<guiProductCurlSession> curl_;
  std::shared_ptr<guiTemporarySession> temporary_;
  bool curlStarting_ = false, temporaryStarting_ = false;
  bool productExitPending_ = false;
  bool closed_ = false;  // close has begun: nothing is opened or started any more
  base::Error runningCloseErr_;
  base::CancelableContext stop_;
  base::Timer stopTimer_;
  std::once_flag closeOnce_;
  base::Error closeErr_;
  // The end watchers of the diagnostic modes: a finished one is joined when
  // the next starts, the rest at close.
  struct watcher {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex watchMu_;
  std::vector<watcher> watchers_;
};

// The "developer-web-ui" command: flags "listen" (default "127.0.0.1:0"),
// "no-open" and "native-manifest" of the flag set "gui" (a parse error is
// printed with the usage on `err` and returned); the package root beside the
// program; a named manifest needs the built-in digest (ErrGUIManifest).
base::Error runDeveloperWebUI(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace qscompanion
