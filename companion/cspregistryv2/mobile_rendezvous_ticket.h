// The registry's Mobile relay ticket for one party's proof, obtained with the
// prepare-then-execute pair over a MobileRendezvousClient, as a single-use
// MobileRelayAuthorization.
//
//   auto prepared = party->PrepareTicket(*proof, grant, release, gate);
//   auto authorization = party->ExecuteTicket(ctx, *prepared);
//   // then exactly one relay attempt with it (mobile_relay_claim.h)
//
// A prepared ticket is created unclaimed; every authorization executed from
// it shares its one use marker, which the relay attempt claims once and
// nothing ever releases. It may be executed again after a failure.
//
// The request travels in the ordinary 8192-byte response block; the account
// write gate given at preparation is consulted before the request is written.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspidentity/registry_bodies.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/mobile_rendezvous_client.h"
#include "companion/cspregistryv2/relay_ticket_operations.h"

namespace cspregistryv2 {

// A prepared "mobile_rendezvous_ticket" request. Opaque to callers.
struct PreparedMobileRendezvousTicket {
  std::shared_ptr<preparedRequest> request;  // its payload is the proof
  std::shared_ptr<const MobileRendezvousClient> owner;
  base::Bytes proof;  // a private copy
  std::shared_ptr<relayAuthorizationUse> use;

  // "Telvora Mobile Registry request [redacted]".
  std::string String() const;
};

// A plain value; copies share the use marker. Empty when an operation failed.
struct MobileRelayAuthorization {
  std::shared_ptr<Client> client;  // the registry client that executed the request
  std::shared_ptr<const MobileRendezvousClient> owner;
  std::shared_ptr<const PreparedMobileRendezvousTicket> prepared;
  base::Bytes proof;                                // a private copy
  base::Bytes ticket;                               // a private copy of the encoded ticket
  cspidentity::RegistryMobileRelayTicketBody body;  // verified
  std::shared_ptr<relayAuthorizationUse> use;

  // "Telvora Vazeva Rudaz authorization [redacted]".
  std::string String() const;
};

void PrintTo(const PreparedMobileRendezvousTicket& ticket, std::ostream* os);
void PrintTo(const MobileRelayAuthorization& authorization, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const PreparedMobileRendezvousTicket& ticket);
std::ostream& operator<<(std::ostream& os, const MobileRelayAuthorization& authorization);

}  // namespace cspregistryv2
