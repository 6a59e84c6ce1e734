// The local GUI's launcher and account browser.
//
// Three jobs, no state (every operation may run concurrently):
//   - WriteLauncher writes a private HTML file that sends the default browser
//     to a loopback address of the developer web page;
//   - OpenLauncher hands such a file to the system's default handler;
//   - OpenAccountBrowser opens the account service's sign-in page, but only
//     for an address shaped exactly like the OpenID Connect authorization-code
//     request the account client builds (S256 PKCE challenge, nonce, DPoP key
//     thumbprint).
//
// On Linux the shell's "open" verb is xdg-open, started with posix_spawnp and
// the path or URL as its one argument (never through a shell), in a process
// group of its own; xdg-open is looked up on PATH. The call returns once it
// has started: where no desktop takes the target over, xdg-open runs the
// browser itself and ends only when the browser does, so its exit is
// collected later, off the caller, and its status is no one's answer.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace guilauncher {

inline const base::FixedError ErrLauncherRejected{"local GUI launcher rejected"};
inline const base::FixedError ErrAccountBrowserURLRejected{
    "account browser authorization URL rejected"};
inline const base::FixedError ErrAccountBrowserUnavailable{"system account browser unavailable"};

// Writes "open-ui-<32 lower-case hex>.html" into `directory` (made with its
// parents when missing, then set to 0700): a new 0600 file, written, flushed
// and closed, that refreshes to `targetURL` and is titled "Opening <title>".
// The URL and title are HTML-escaped. Returns the file's path; the caller
// removes it.
// Errors: ErrLauncherRejected for a blank directory or title, or a URL that
// does not begin with "http://127.0.0.1:" or "http://[::1]:" followed by a
// port and then the end, "/", "?" or "#" (so it cannot name another host
// through user information); the directory,
// create and write errors (ownerfile's), and no file is left behind; an
// existing name is never overwritten.
base::Result<std::string> WriteLauncher(std::string_view directory, std::string_view targetURL,
                                        std::string_view title);

// Opens `path` with the default handler. Errors: the opener's error wrapped as
// "open local GUI launcher: " followed by its text.
base::Error OpenLauncher(std::string_view path);

// Opens `url` in the system browser when validAccountBrowserURL accepts it.
// Errors: ErrAccountBrowserURLRejected (nothing is started);
// ErrAccountBrowserUnavailable when the opener fails.
base::Error OpenAccountBrowser(std::string_view url);

// Whether `url` may be opened as the account sign-in page: at most 16384
// bytes; an absolute URL with the scheme "https" (compared case-folded), a
// host, no user information and no fragment; a form-encoded query holding each
// of "client_id", "redirect_uri", "response_type", "scope", "state", "nonce",
// "code_challenge", "code_challenge_method" and "dpop_jkt" exactly once with a
// non-empty value and nothing else, "response_type" "code" and
// "code_challenge_method" "S256".
bool validAccountBrowserURL(std::string_view url);

// Starts the default handler ("xdg-open") for a path or URL, detached, and
// returns without waiting for it.
// Errors: a target that is empty, starts with "-" or holds a zero byte; the
// spawn's SystemError (xdg-open missing or not started).
base::Error openLauncherPlatform(std::string_view target);

}  // namespace guilauncher
