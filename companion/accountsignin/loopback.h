// The loopback callback of a browser sign-in.
//
// A one-shot HTTP server on 127.0.0.1 with a port the system picks. It accepts
// exactly one well-formed authorization response for the expected state and
// issuer (RFC 9207 "iss"), answers the browser with a small self-contained
// page (German or English, from Accept-Language) and hands the code, or the
// refusal, to the sign-in that waits in wait().
//
//   auto cb = startLoopback(issuer, state);      // cb->url() is the redirect_uri
//   ... open the browser ...
//   auto code = cb->wait(ctx);                   // closes the server
//
// States: listening -> answered (the first acceptable callback took the guard;
// its result waits in a one-place queue) -> closed (wait returned, or close()).
// A refused request changes nothing: the server keeps listening. After the
// guard is taken, further acceptable callbacks get the duplicate page (409).
// The result is delivered only after the answer has been written to the
// browser.
//
// Any local process can connect, so what a connection may cost is bounded:
// each is served on a thread of its own, at most kMaxLoopbackConnections at
// once (base::ConnectionTasks). At the cap a newcomer takes the place of the
// connection that has waited longest for a complete request (but not within
// a second of its admission, before its first request), so connections that
// send nothing never keep the browser's callback out; a connection whose
// thread cannot be started is closed unanswered and the server keeps
// listening. close() closes the listener and every open connection and joins
// their threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "companion/accountsignin/errors.h"
#include "companion/rawendpoint/http_server.h"

namespace accountsignin {

inline constexpr std::string_view kCallbackPath = "/telvora/oidc/callback";
// Connections served at once; a browser needs a few.
inline constexpr std::size_t kMaxLoopbackConnections = 16;

enum class CallbackPage { kSuccess, kCancelled, kInvalid, kDuplicate };

class loopbackCallback {
 public:
  virtual ~loopbackCallback() = default;
  // "http://127.0.0.1:<port>/telvora/oidc/callback".
  virtual const std::string& url() const = 0;
  // The code, or ErrAuthenticationRejected for a refusal ("error" callback);
  // ErrServiceUnavailable when ctx ends first. Closes the server either way.
  virtual base::Result<std::string> wait(const base::Context& ctx) = 0;
  // Closes the listener and open connections; harmless when repeated.
  virtual void close() = 0;
};

// Errors: ErrAuthenticationRejected unless `issuer` is an exact HTTPS URL and
// `state` 1 to 128 printable ASCII bytes; ErrServiceUnavailable when it cannot
// listen or cannot start the thread that accepts.
base::Result<std::unique_ptr<loopbackCallback>> startLoopback(std::string_view issuer,
                                                              std::string_view state);

// Fills `response` with the page of `kind` in the request's language, with its
// status, security headers and length.
void writeCallbackPage(rawendpoint::Response& response, const rawendpoint::Request& request,
                       unsigned status, CallbackPage kind);

}  // namespace accountsignin
