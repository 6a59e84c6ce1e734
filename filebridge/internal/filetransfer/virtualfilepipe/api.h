// The loopback file service: everything the bridge learns of a remote offer
// and every byte it stages comes through one JSON call endpoint.
//
// The binding, the serving loop and the watcher hold an `API`; `APIClient`
// is the real one, opened from the private connection file:
//
//   {"url": "http://127.0.0.1:49152", "token": "<64 bytes>"}
//
//   auto api = virtualfilepipe::OpenAPI(configPath);
//   auto result = (*api)->Call(ctx, "local", "offers", base::ClassicValue::Object({}), 0);
//
// One call is one HTTP POST of {"side","method","args","after"} to url +
// "/api" over a new plain TCP connection, with "Authorization: Bearer
// <token>" and "Content-Type: application/json". One time limit (35 s by
// default) covers connecting, sending and reading the whole answer; the
// caller's context can end the call sooner. Redirects are never followed.
// Nothing is retried; a failed call leaves the client usable.
//
// Concurrency: the client holds only values fixed when it is opened; Call
// may run from several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/classic_json.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace virtualfilepipe {

inline constexpr std::size_t kMaxCallBytes = 1048576;  // request body and response body
inline constexpr base::Duration kCallTimeLimit = std::chrono::seconds(35);
inline constexpr std::size_t kTokenBytes = 64;

inline const base::FixedError ErrInvalidConnection{"invalid loopback file service connection"};
inline const base::FixedError ErrInvalidCall{"invalid local file API call"};
inline const base::FixedError ErrRequestTooLarge{"file API request exceeds limit"};
inline const base::FixedError ErrRedirectRefused{"file service redirect refused"};
// The identity of "file API returned HTTP %d".
inline const base::FixedError ErrHTTPStatus{"file API returned HTTP status"};
inline const base::FixedError ErrResponseTooLarge{
    "file API response exceeds limit or could not be read"};
// The call's own time limit passed (wraps base::ErrDeadlineExceeded).
inline const base::FixedError ErrCallTimeLimit{"file API time limit exceeded"};

class API {
 public:
  virtual ~API() = default;
  // One call. `side` is "local" or "remote"; `args` the method's arguments
  // (an object); `after` the event cursor (0 but for "events"). Result: the
  // "result" member as the classic reader decoded it (null when missing),
  // which each caller reads into its own fields; the reader keeps no raw
  // text spans, and nothing here needs the bytes themselves. Errors: see
  // APIClient.
  virtual base::Result<base::ClassicValue> Call(const base::Context& ctx, std::string_view side,
                                                std::string_view method,
                                                const base::ClassicValue& args,
                                                std::uint64_t after) = 0;
};

class APIClient : public API {
 public:
  // Errors, in the order they are checked: ErrInvalidCall for a side other
  // than "local"/"remote" or an empty method; ErrRequestTooLarge above
  // kMaxCallBytes (nothing sent); transport failures, the caller's context
  // ending and ErrCallTimeLimit, each wrapped as "POST <url>: ..."; the same
  // wrapping of ErrRedirectRefused for a 3xx answer; "file API returned HTTP
  // %d" (ErrHTTPStatus) for any other status but 200, its body unread;
  // ErrResponseTooLarge for a body above kMaxCallBytes or one that could not
  // be read; the JSON reader's failure; the "error" member's text, white
  // space trimmed, when it is not empty.
  base::Result<base::ClassicValue> Call(const base::Context& ctx, std::string_view side,
                                        std::string_view method, const base::ClassicValue& args,
                                        std::uint64_t after) override;

  const std::string& Endpoint() const { return endpoint_; }

 private:
  friend base::Result<std::shared_ptr<APIClient>> OpenAPI(const std::string&, base::Duration,
                                                          base::ContinuousClock&);
  APIClient(std::string endpoint, std::string host, std::string token, base::Duration limit,
            base::ContinuousClock& clock);

  std::string endpoint_;  // url + "/api"
  std::string address_;   // the connection's IP literal (IPv6 without brackets)
  std::uint16_t port_ = 0;
  std::string hostHeader_;
  std::string token_;
  base::Duration limit_;
  base::ContinuousClock& clock_;
};

// Opens the client from the connection file at `path`. The file holds the
// bearer token and names the server the bridge trusts, so it must be a
// regular file owned by this user and writable by nobody else. Errors: the
// read failure; the JSON reader's failure; ErrInvalidConnection for a file
// owned by another user, writable by group or others, not a regular file or
// above kMaxCallBytes, for a "url" that is not plain "http" to a loopback IP
// literal (127.0.0.0/8 or [::1], optional port, no user information, path,
// query or fragment; a host name, "localhost" included, is refused), or for
// a token that is not exactly 64 bytes.
base::Result<std::shared_ptr<APIClient>> OpenAPI(
    const std::string& path, base::Duration limit = kCallTimeLimit,
    base::ContinuousClock& clock = base::SystemContinuousClock());

}  // namespace virtualfilepipe
