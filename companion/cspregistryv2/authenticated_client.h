// The constructors of authenticated registry clients: a client that acts for
// a verified connection (a controller's or the companion's own), for a
// verified trust without a connection, or for the companion as producer.
//
//   auto client = NewAuthenticatedConnectionClient(connection, store, trust);
//   auto ticket = PrepareRendezvousTicket(**client, proof);   // relay_ticket_operations.h
//
// What every built client holds (none of it is ever replaced):
//   trust       verifiedClientTrust or verifiedProducerClientTrust (client_trust.h)
//               over the shared store and the client's own copy of the document
//   authority   clientAuthorityRecord (client_authority_record.h) whose
//               callbacks ask the store at every use: requireCurrent the store's
//               current authority, requireFresh the connection's freshness at
//               the store's wall clock (producer: the trust valid at the time and
//               the store's authority), runRelayAttempt the store's bounded
//               attempt (connection and verified-trust clients only)
//   dialers     one fixed registry endpoint dialer (client_authority.h) for the
//               document's registry endpoint, its TLS clock the store's TimeNow
//   clocks      wall clock the store's TimeNow, request clock its RequestTime,
//               the system continuous clock; the system random source
// A client holds no connection between operations and has no close
// operation. Because it asks the store every time, it stops working by itself
// once another component installs a newer authority for the same scope (or,
// for a connection client, once the connection's freshness ends).
//
// The constructors copy what they are given, run on the caller's task, start
// no task and never return a partly built client. Each reports one fixed text;
// the causes behind it are not passed on.
#pragma once

#include <memory>

#include "base/error.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/client.h"

namespace cspregistryv2 {

inline const base::FixedError ErrAuthenticatedClientUnavailable{
    "authenticated Registry v2 client unavailable"};
inline const base::FixedError ErrAuthenticatedConnectionClientUnavailable{
    "authenticated connection Registry v2 client unavailable"};
inline const base::FixedError ErrAuthenticatedProducerClientUnavailable{
    "authenticated Registry v2 producer client unavailable"};
inline const base::FixedError ErrClientConfigurationRejected{
    "Registry v2 client configuration rejected"};

// A client for `connection`: at the store's wall time (not the zero time) the
// connection's snapshot for the trust's product role passes ("qs-companion":
// issuance; "qs-link", "qs-mobile", "qs-desktop": route verification; any
// other role is refused) and the store keeps the trust's authority current;
// then newAuthenticatedClient with the connection, whose result is returned
// unchanged. Earlier failures: ErrAuthenticatedConnectionClientUnavailable.
base::Result<std::shared_ptr<Client>> NewAuthenticatedConnectionClient(
    const cspconnectioninfo::VerifiedConnection& connection,
    std::shared_ptr<const cspregistrytrust::Store> store,
    const cspconnectioninfo::VerifiedTrust& verified);

// newAuthenticatedClient without a connection. The trust's product role is
// not looked at; ticket requests of a role outside the four are refused later
// by the authority.
base::Result<std::shared_ptr<Client>> NewAuthenticatedClient(
    std::shared_ptr<const cspregistrytrust::Store> store,
    const cspconnectioninfo::VerifiedTrust& verified);

// The shared builder: the trust's freshness at the store's wall clock and the
// system continuous clock, the authority record at the store's wall time,
// the store's current authority, then the dialer and the client. Failures:
// ErrAuthenticatedClientUnavailable, ErrClientConfigurationRejected.
base::Result<std::shared_ptr<Client>> newAuthenticatedClient(
    std::shared_ptr<const cspregistrytrust::Store> store,
    const cspconnectioninfo::VerifiedConnection* connection,
    const cspconnectioninfo::VerifiedTrust& verified);

// A client for the companion's producer trust: role "qs-companion" (checked
// before any clock or store is used), the trust valid at the store's wall
// time, the store's current producer authority, then the authority record,
// the dialer and the client. It never runs relay attempts and every ticket
// proof is refused. Failures: ErrAuthenticatedProducerClientUnavailable,
// ErrClientConfigurationRejected.
base::Result<std::shared_ptr<Client>> NewAuthenticatedProducerClient(
    std::shared_ptr<const cspregistrytrust::Store> store,
    const cspconnectioninfo::VerifiedProducerTrust& verified);

}  // namespace cspregistryv2
