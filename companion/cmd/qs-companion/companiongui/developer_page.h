// The developer web page ("developer-web-ui"): a small HTML page on a
// loopback HTTP listener through which a developer unlocks the portable
// vault, sees the companion's identity, runs the organization product
// session and switches to one diagnostic mode (temporary OPAQUE or pinned
// curl) at a time.
//
//   companionGUI page(env);                  // fresh nonce, CSRF and session tokens
//   base::Error err = page.serve("127.0.0.1:0", /*noOpen=*/true, interrupt);
//
// The page runs on the GUI record (companion_gui.h) that the product window
// uses as well: its handlers are the record's, on the record's fields.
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
// Locking: the record's lock (companion_gui.h). Handlers read under it, work
// without it and write back under it, re-checking that the companion and the
// starting flag are unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"

namespace companiongui {

inline const base::FixedError ErrGUILoopback{"Companion GUI must bind to loopback"};
inline const base::FixedError ErrGUIManifest{
    "GUI product Host requires its build-bound native runtime manifest"};

inline constexpr std::string_view kDeveloperPageCSP =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'self'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
inline constexpr std::string_view kDeveloperPageCookie = "qs_companion";
inline constexpr std::size_t kDeveloperFormLimit = 65536;
// Connections served at once; a further one takes the place of the one that
// has waited longest for a request.
inline constexpr std::size_t kDeveloperPageConnections = 16;
// How long the page's end waits for requests still being answered.
inline constexpr base::Duration kDeveloperPageDrain = std::chrono::seconds(3);
// How long after its answer the page's stop closes the record's stop.
inline constexpr std::chrono::milliseconds kDeveloperPageStopDelay{150};

// True when `address` ("host:port", "[v6]:port") names a loopback IP address.
bool companionGUILoopback(std::string_view address);

// The "developer-web-ui" command: flags "listen" (default "127.0.0.1:0"),
// "no-open" and "native-manifest" of the flag set "gui" (a parse error is
// printed with the usage on `err` and returned); the package root beside the
// program; a named manifest needs the built-in digest (ErrGUIManifest).
base::Error runDeveloperWebUI(std::span<const std::string> args, std::ostream& out,
                              std::ostream& err);

}  // namespace companiongui
