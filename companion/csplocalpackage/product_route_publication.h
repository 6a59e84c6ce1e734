// Target route publication: after a product run has opened its initial relay,
// the Registry's target route of this companion must name that relay, so that
// a controller holding the copied connection information finds the companion
// there. LocalPackage::publishPreparedProductRoute (local_package.h) makes it
// so, publishing a new revision only when the current route names another
// relay; a route that already names the relay is left alone, so publishing
// again for the same relay changes nothing.
//
// The operation, in order:
//    1 no connection (or a package without its issuance store):
//      ErrRoutePublicationUnavailable; a context that has already ended: its
//      error
//    2 the package's targetRouteMu_ for the whole publication, so two runs of
//      one package never publish at once and the second sees the first's
//      route
//    3 under connectionMu_ alone (taken inside targetRouteMu_, never the other
//      way round): the connection is running, claimed for a run, its
//      post-join owner claimed and its initial relay started, else
//      ErrRouteRelayNotReady; the trust and the document are copied
//    4 one producer use (beginProducerUse's error unchanged); its context is
//      the one of every Registry exchange below
//    5 an issuance clock sample (its error unchanged)
//    6 the route authority snapshot ("qs-companion") at that sample, else
//      ErrRouteAuthorityUnavailable
//    7 an authenticated Registry client over the package's trust store and
//      the connection's trust (its error unchanged)
//    8 the companion identity (its error unchanged; the key copy is wiped on
//      every way out), equal to the trust's companion binding, else
//      ErrRouteOwnershipUnavailable
//    9 the owned lookup of the companion's route ("target_route_lookup") on
//      the snapshot's channel: the route-absent error means no route; a route
//      the lookup refuses because it is not the companion's as it stands
//      (another binding) gives ErrRouteOwnerChanged; any other error
//      unchanged
//   10 a route of another binding: ErrRouteOwnerChanged; a route naming the
//      relay endpoint (its identifier, byte for byte): done, nothing signed
//   11 the route signed with the snapshot's audience and channel, the
//      expected revision (the found route's, 0 with none), as prepared at
//      the lower bound of Registry time (the sampled wall time when that is
//      earlier or there is no bound), and the trust's relay endpoint;
//      prepared for "target_route_publish" (errors unchanged). A lookup
//      answered after the publication thus never finds the route prepared
//      after its answer.
//   12 executed at most twice while the use context lives; the first success
//      returns
//   13 the use context ended: its error; else ErrPreparedRoutePublicationFailed
// Nothing is rolled back: a failed publication leaves the Registry's previous
// route in place. Of the package's locks only targetRouteMu_ is held across
// the Registry exchanges.
#pragma once

#include "base/error.h"

namespace csplocalpackage {

inline const base::FixedError ErrRoutePublicationUnavailable{
    "Companion route publication unavailable"};
inline const base::FixedError ErrRouteRelayNotReady{
    "Companion Relay is not ready for route publication"};
inline const base::FixedError ErrRouteAuthorityUnavailable{
    "Companion route publication authority unavailable"};
inline const base::FixedError ErrRouteOwnershipUnavailable{"Companion route ownership unavailable"};
inline const base::FixedError ErrRouteOwnerChanged{"Companion route owner changed"};
inline const base::FixedError ErrPreparedRoutePublicationFailed{
    "Companion prepared route publication failed"};

}  // namespace csplocalpackage
