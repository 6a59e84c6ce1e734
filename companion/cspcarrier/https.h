// The registry exchange over HTTPS, presented as a connection.
//
// The exchange code writes its whole framed request into the connection and
// then reads the framed response from it, the same for every carrier. Here
// writes are only buffered; the first non-empty Read sends the buffer as
// the body of one POST to "https://" authority "/registry/" over the
// connection the endpoint dialer secured (no other connection is ever made,
// none is reused), checks the response strictly and from then on delivers
// its body:
//
//   status exactly 200                      else "response_http_status"
//   Content-Length exactly the expected     else "response_http_length"
//     size (a chunked or undeclared body fails too)
//   Content-Type exactly "application/octet-stream"  else "response_http_type"
//   no non-empty Content-Encoding           else "response_http_encoding"
//
// The request carries Host, Content-Type, Content-Length and
// "Connection: close", nothing else (no Accept-Encoding: nothing is ever
// decoded). The response head may be at most 8192 bytes and must arrive
// within 10 s of the request's end. A redirect is a status failure, never
// followed. The creation context bounds the POST and the body: when it
// ends, the connection's deadlines are moved into the past.
//
// Failures of the POST and of the checks are ErrTransportUnavailable with a
// stage word (https_failure.h); reads after a failed POST fail with
// ErrTransportUnavailable, reads after Close with ErrConnClosed. Close may
// run while a read is blocked in the POST: closing the connection ends it.
// The buffered request is overwritten with zeros at execution and at Close.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"

namespace cspcarrier {

inline constexpr std::size_t kRegistryDefaultMaximumRequest = 16644;
inline constexpr std::size_t kRegistryDefaultResponseBytes = 8196;
inline constexpr std::size_t kRegistryMaximumRequestLimit = 34999;

// A registry exchange connection over `tls` (already secured) for
// `authority` (EndpointAuthority of the endpoint), with the default sizes.
std::unique_ptr<Conn> HTTPSRegistry(const base::Context& ctx, std::unique_ptr<Conn> tls,
                                    std::string authority);

// The sizes of one exchange: at most `maximumRequest` request bytes (1 to
// 34999) and a response of exactly `responseBytes` (8196 or 26628). Any
// connection gets the numbers checked; an HTTPS registry connection also
// keeps them, which it allows once, before anything is buffered and while it
// is open. Errors: ErrTransportUnavailable.
base::Error ConfigureRegistryExchange(Conn& conn, std::size_t maximumRequest,
                                      std::size_t responseBytes);

}  // namespace cspcarrier
