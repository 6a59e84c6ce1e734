// Registry time in the client: how a client obtains, keeps and uses its
// authenticated time reference (authenticated_time.h).
//
// Synchronisation (Client::synchronizeRegistryTime) runs one "time_reference"
// exchange on a temporary client inside a window of 3 s on the continuous
// clock; a watchdog timed by the clock's timer service re-checks the window
// every 10 ms and aborts the exchange when it closes, so a registry that
// answers late yields kind "freshness" rather than "network". Its checks run
// on a worker, never on the timer thread: they ask the trust store, whose
// lock a relay attempt holds while it dials. Only the installation
// of the new reference takes timeMu; readers keep the old one until then.
//
// Failures of one synchronisation (a TimeReferenceError unless said):
//   held reference older than 24 h or invalid       "freshness", no exchange
//   temporary client incomplete                      ErrClientConfiguration
//   continuous clock unreadable or negative          "local_clock"
//   no current bundle or preferred key               "authority"
//   random source yields zeros                       ErrTimeNonceUnavailable
//   request encoding fails                           ErrTimeRequestUnavailable
//   sent + 3 s out of range                          ErrContinuousRange
//   caller's context ended                           "cancelled"
//   window closed / clock ran back / bundle changed  "freshness" / "local_clock" / "authority"
//   response structure refused                       "response"
//   any other exchange failure                       "network" with its stage
//   acceptance failed                                "response"
//   new reference without bounds                     "freshness"
//   bundle not current at a bound of the new one     "authority"
// A failed synchronisation leaves the installed reference as it was.
//
// Every verified response of an execution narrows the held reference
// (Client::boundResponseTime) and binds the result to its prepared request;
// node statements carried by a response are verified at its bounds
// (verifyNodeForResponse).
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspregistryv2/authenticated_time.h"
#include "companion/cspregistryv2/client.h"

namespace cspregistryv2 {

inline const base::FixedError ErrClientConfiguration{"Registry v2 client configuration rejected"};
inline const base::FixedError ErrTimeBootstrapUnavailable{"Registry time bootstrap unavailable"};
inline const base::FixedError ErrTimeNonceUnavailable{"Registry time nonce unavailable"};
inline const base::FixedError ErrContinuousRange{"Registry continuous clock range rejected"};
inline const base::FixedError ErrResponseTimeFreshness{"Registry response time freshness rejected"};
inline const base::FixedError ErrResponseTimeContradicts{
    "Registry response time contradicts authenticated reference"};
inline const base::FixedError ErrNodeExpiresWithinUncertainty{
    "Security node expires within authenticated time uncertainty"};

inline constexpr std::chrono::seconds kTimeWindow{3};
inline constexpr std::chrono::seconds kResponseNarrowingLimit{10};

// The reference bound to the response of `prepared`'s last execution, or
// null; read under its executeMu.
std::shared_ptr<const authenticatedTime> authenticatedResponseTime(preparedRequest& prepared);

// A node statement carried by the response to `prepared`: with a response
// time, verified at its lower bound and required current at its upper bound
// (ErrNodeExpiresWithinUncertainty); without one, verified at the owning
// client's wall time. The verifier's errors (a ClockValidityError among
// them) pass unchanged.
base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> verifyNodeForResponse(
    base::ByteView statement, preparedRequest& prepared,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust);

}  // namespace cspregistryv2
