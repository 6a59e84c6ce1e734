// Produced connection information: the companion fills its connection
// information from its producer trust, and proves, before handing the signed
// document out, that the signed bytes are exactly what that trust yields.
//
//   auto body = BuildProducerBodyAt(producer, id, routeHandle, release, now);
//   auto envelope = Sign(identityPrivateKey, *body);
//   auto produced = VerifyProducedEnvelopeAt(*envelope, now, producer, continuousNow);
//   // produced->Connection and produced->Trust share one FreshContext.
//
// Building is deterministic: the same inputs give the same body, byte for
// byte, which the verification relies on (it builds the body again at the
// body's issue time and compares the encodings). A document lives at most five
// minutes and never beyond the registry authority or the security node
// statement it names. Both operations are pure functions of their inputs.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/connection_body.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/cspconnectioninfo/verified_trust.h"

namespace cspconnectioninfo {

inline constexpr std::size_t kMaxProducerReleaseBytes = 4096;

inline const base::FixedError ErrProducerConnectionBody{"producer ConnectionInfo body rejected"};
inline const base::FixedError ErrProducerConnectionLifetime{
    "producer ConnectionInfo lifetime rejected"};
inline const base::FixedError ErrProducerConnectionAuthority{
    "producer ConnectionInfo authority rejected"};
inline const base::FixedError ErrProducedConnection{"produced ConnectionInfo rejected"};
inline const base::FixedError ErrProducedConnectionAuthority{
    "produced ConnectionInfo authority rejected"};
inline const base::FixedError ErrProducedConnectionEncoding{
    "produced ConnectionInfo encoding rejected"};
inline const base::FixedError ErrProducedConnectionDeadline{
    "produced ConnectionInfo deadline rejected"};

// The unsigned body of one connection information at `now`, valid by
// ValidateStructure. Expiry: the least of the producer trust's maximum
// connection expiry (registry authority and node statement) and now + 300000
// ms. Errors: ErrProducerConnectionBody (a missing time; an identifier or
// route handle not 32 bytes or all zero; the two equal; a release empty or
// above 4096 bytes; the trust not current at `now`; a body that fails its
// structure), ErrProducerConnectionLifetime (an expiry before now),
// ErrProducerConnectionAuthority (the trust's envelopes or bundle unusable).
base::Result<Body> BuildProducerBodyAt(const VerifiedProducerTrust& trust,
                                       base::ByteView connectionInfoID, base::ByteView routeHandle,
                                       base::ByteView productRelease, base::WallTime now);

// The records of one produced document, sharing one FreshContext.
struct ProducedConnection {
  VerifiedConnection Connection;
  VerifiedTrust Trust;
};

// Proves a signed envelope against `trust` at `now`, whose continuous-clock
// reading is `continuous`: the trust current and the signature the
// companion's, the body issued no later and expiring no earlier than now;
// the body built again from the trust at its issue time, identical byte for
// byte; the envelope's encoding 1 to 24576 bytes; and a remaining lifetime of
// at most 300000 ms that fits the continuous clock. Then the fresh context
// (arrival now), the connection and the trust. Errors, in that order:
// ErrProducedConnection, ErrProducedConnectionAuthority,
// ErrProducedConnectionEncoding, ErrProducedConnectionDeadline.
base::Result<ProducedConnection> VerifyProducedEnvelopeAt(const Envelope& envelope,
                                                          base::WallTime now,
                                                          const VerifiedProducerTrust& trust,
                                                          base::Duration continuous);

}  // namespace cspconnectioninfo
