// Opening framed relay connections: the registration exchange.
//
// The companion opens the stream (plain TCP, or one "wss" carrier), sends
//
//   "QS-RELAY/1 frame <role> <route handle>[ <typed locator>]\n"
//
// and reads the relay's one reply line (at most 12288 bytes with its line
// feed):
//
//   "ERR registration unavailable\n", "ERR registration expired\n",
//   "ERR locator unavailable\n"          RegistrationError UNAVAILABLE
//   any other line beginning "ERR "       RegistrationError REJECTED
//   with a local product: any other line  the relay's product acknowledgement
//   otherwise exactly "OK\n"              registered; else REJECTED
//
// The whole exchange is bounded by now + 10 s (or the context's deadline
// when earlier); bytes the relay sends right after its reply stay buffered
// for the first frame. Every failure closes the opened stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/framedrelay/connection.h"

namespace framedrelay {

inline constexpr std::size_t kMaxReplyLine = 12288;
inline constexpr base::Duration kRegistrationBudget = std::chrono::seconds(10);

// A signed fixed service endpoint and the wall clock its carrier dialler
// checks.
struct Carrier {
  cspconnectioninfo::FixedServiceEndpoint Endpoint;
  cspcarrier::WallClockFunc Now;
};

// An optional "public:" and exactly 64 characters of 0-9a-f.
bool validLocator(std::string_view locator);
// "public:..." unchanged, anything else with "sha256:" in front.
std::string typedLocator(std::string_view locator);
// The registration line, line feed included.
std::string registrationLine(std::string_view role, std::string_view routeHandle,
                             std::string_view locator);
// The verdict on a reply line (line feed included); `admission` may be null.
base::Error judgeReply(std::string_view line, const cspproductadmission::Admission* admission);

// Opens a TCP connection to "host:port" (a literal or a resolved name) within
// 10 s and ctx, with a 30 s keep-alive.
base::Result<std::unique_ptr<cspcarrier::Conn>> DialRelayTCP(const base::Context& ctx,
                                                             std::string_view address);

// Reads one line of at most `maximum` bytes (line feed included) through
// `reader`. Errors: read errors unchanged; ErrLineTooLong beyond the bound.
inline const base::FixedError ErrLineTooLong{"relay reply line too long"};
base::Result<std::string> readBoundedRegistrationLine(cspcarrier::BufferedReader& reader,
                                                      std::size_t maximum);

// `admission` may be null (no local product). `maximum` 0 or less: 2 MiB.
base::Result<std::unique_ptr<Connection>> DialWithProductAdmission(
    const base::Context& ctx, std::string_view relayAddress, std::string_view role,
    std::string_view routeHandle, std::int64_t maximum,
    const cspproductadmission::Admission* admission);

// Role "endpoint" / "controller" with a locator that must pass validLocator,
// else ErrLocatorRejected.
base::Result<std::unique_ptr<Connection>> DialEndpointWithProductAdmission(
    const base::Context& ctx, std::string_view relayAddress, std::string_view routeHandle,
    std::string_view locator, std::int64_t maximum,
    const cspproductadmission::Admission* admission);
base::Result<std::unique_ptr<Connection>> DialLocatedControllerWithProductAdmission(
    const base::Context& ctx, std::string_view relayAddress, std::string_view routeHandle,
    std::string_view locator, std::int64_t maximum,
    const cspproductadmission::Admission* admission);

// Through exactly one "wss" carrier whose endpoint authority is the relay
// address; an invalid non-empty locator or any other carrier list gives
// cspcarrier::ErrTransportUnavailable, as does a failing carrier dial.
base::Result<std::unique_ptr<Connection>> DialWithCarrier(
    const base::Context& ctx, std::string_view relayAddress, std::string_view role,
    std::string_view routeHandle, std::int64_t maximum, std::string_view locator,
    const cspproductadmission::Admission* admission, const std::vector<Carrier>& carriers);

}  // namespace framedrelay
