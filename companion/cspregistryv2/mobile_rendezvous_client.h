// The registry client of one party of a phone's relay rendezvous: the phone
// itself (role "endpoint", an identity of kind "mobile") or a controller (role
// "controller", an agent of the link tool, the phone app or the desktop
// product). Both parties carry the same encoded Mobile admission proposal
// and the phone's release statement, byte for byte.
//
// A MobileRendezvousClient wraps a registry Client and a
// mobileRendezvousAuthority that fixes the party's role, identity, proposal
// and trust documents. Calling order for one party:
//
//   auto party = MobileRendezvousClient::New(client, NewMobileAdmissionAuthority(client, parts));
//   (*party)->RegisterControllerIdentity(ctx, key);      // controllers only
//   auto proof = (*party)->CreateProof(ctx, key);       // obtains registry time if needed
//   auto binding = (*party)->AccountServiceBinding(*proof, accountBootstrap);
//
// The authority also takes part in the registry client's own request checks
// (client_hooks.h): a "mobile_rendezvous_ticket" request is prepared and
// executed only while the authority accepts its payload as its own proof.
//
// Nothing here changes after creation; every state lives in the registry
// client (its registry time and trust). Safe for concurrent use. Every
// failing operation returns empty results; the failure texts are the
// constants below unless an operation says it passes an error on.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/registry_bodies.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/mobile_rendezvous_proof.h"
#include "companion/cspregistryv2/wire_identity.h"

namespace cspproductadmission {
class Admission;
}

namespace cspregistryv2 {

inline const base::FixedError ErrMobileAuthorizationUnavailable{
    "Vazeva Rudaz authorization unavailable"};
inline const base::FixedError ErrRegistryIdentityUnavailable{"Registry identity unavailable"};

// What fixes one party's admission.
struct MobileAdmissionParts {
  // The party's verified registry bootstrap: product role, channel, scope,
  // root, manifest, registry bundle and endpoint, longest statement expiry.
  cspconnectioninfo::VerifiedRegistryBootstrapTrust bootstrap;
  // The security relay node's verified statement.
  cspconnectioninfo::VerifiedSecurityNodeTrust node;
  cspidentity::Binding requester;  // the party's identity
  std::string role;                // "endpoint" or "controller"
  base::Bytes proposal;            // the encoded MobileAdmissionProposal
  base::Bytes targetRelease;       // the phone's release statement
};

// The party's admission, bound to one registry client. Immutable.
class mobileRendezvousAuthority final : public mobileAdmissionAuthority {
 public:
  mobileRendezvousAuthority(const Client* client, MobileAdmissionParts parts)
      : client_(client), parts_(std::move(parts)) {}

  // `client` is this authority's; the bootstrap and then the node trust are
  // current at `now` and, while the client holds registry time, at its lower
  // and upper bound (a bound that cannot be read fails).
  base::Error requireCurrent(const Client* client, base::WallTime now) const;
  // The client holds registry time, then requireCurrent.
  base::Error requireAdmissionCurrent(const Client& client, base::WallTime now) const override;
  // requireAdmissionCurrent; the proof verifies for the bootstrap root's
  // audience; its role, requester, proposal and release are this
  // authority's; `now` lies in [IssuedAtMS, ExpiresAtMS).
  base::Error acceptsProof(const Client& client, base::ByteView proof,
                           base::WallTime now) const override;

  const Client* client() const { return client_; }  // identity only
  const MobileAdmissionParts& parts() const { return parts_; }

 private:
  const Client* client_;
  const MobileAdmissionParts parts_;
};

// An authority for `client` (which may be null: every check then refuses).
std::shared_ptr<const mobileRendezvousAuthority> NewMobileAdmissionAuthority(
    const std::shared_ptr<Client>& client, MobileAdmissionParts parts);

struct PreparedMobileRendezvousTicket;  // mobile_rendezvous_ticket.h
struct MobileRelayAuthorization;
class MobileRelayChannel;  // mobile_relay_channel.h

// The guard steps handed to a relay attempt function (mobile_relay_claim.cpp
// says what each checks). An effect step runs inside a claim.
using MobileGuardStep = std::function<base::Error()>;
using MobileEffectStep = std::function<base::Error()>;
using MobileClaimStep = std::function<base::Error(const MobileEffectStep& effect)>;

// What a relay attempt function returns: the relay stream, or its failure
// (a stream returned together with an error is closed).
struct MobileRelayAttemptResult {
  std::unique_ptr<cspcarrier::Conn> stream;
  base::Error err;
};

// The caller's relay registration. `proof` and `ticket` are private copies
// that are wiped when the attempt ends (copy what is kept); the body is a deep
// copy. The function must claim through `claim` or `claimAdmitted` (the
// latter inside the prepared request's account write gate), at the moment it
// chooses; the guard steps refuse once the function has returned.
using MobileRelayAttemptFunc = std::function<MobileRelayAttemptResult(
    const base::Context& ctx, const MobileAdmissionProposal& proposal,
    const cspidentity::RegistryMobileRelayTicketBody& ticketBody, base::ByteView proof,
    base::ByteView ticket, const MobileGuardStep& recheck, const MobileGuardStep& requireWindow,
    const MobileClaimStep& claim, const MobileClaimStep& claimAdmitted)>;

class MobileRendezvousClient : public std::enable_shared_from_this<MobileRendezvousClient> {
 public:
  // A client of `authority`'s party over `client`. Either may be absent, or
  // the authority another client's: every operation then refuses.
  static std::shared_ptr<MobileRendezvousClient> New(
      std::shared_ptr<Client> client, std::shared_ptr<const mobileRendezvousAuthority> authority);

  // The registry client's wall time (the upper bound of registry time) while
  // it holds registry time; the zero time otherwise.
  base::WallTime TimeNow() const;
  // Synchronises registry time (its error unchanged), then the admission
  // must be current at the new wall time.
  base::Error SynchronizeTime(const base::Context& ctx);
  // Makes sure the registry knows a controller's identity: a signed
  // self-lookup, and a registration after the lookup-rejected answer only.
  // Refused (ErrMobileAuthorizationUnavailable, no exchange) unless the role
  // is "controller", the requester an agent and the product role "qs-link",
  // "qs-mobile" or "qs-desktop". The exchanges' errors pass unchanged.
  base::Error RegisterControllerIdentity(const base::Context& ctx, base::ByteView privateKey);
  // The party's signed proof over a fresh registry challenge: issued at the
  // lower bound of registry time, expiring at the earliest of 300000 ms
  // later, the challenge's expiry and the bootstrap's longest statement
  // expiry. `privateKey` is the requester's 64-byte key. The time
  // synchronisation's error and the last challenge exchange's error pass
  // unchanged; signing refusals are ErrMobileRendezvousProof.
  base::Result<base::Bytes> CreateProof(const base::Context& ctx, base::ByteView privateKey);
  // The admission binding an account service grant for `proof` must match,
  // when the account side's bootstrap is this party's (scope, product role,
  // channel, realm, and root, manifest, registry bundle and endpoint byte for
  // byte) and current. The binding's own check: cspidentity::ErrAccountAuthority.
  base::Result<cspconnectioninfo::AccountServiceAdmissionBinding> AccountServiceBinding(
      base::ByteView proof,
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& accountBootstrap) const;

  // Prepares the "mobile_rendezvous_ticket" request for `proof`: the account
  // grant and the endpoint release both empty or both present, and a gate
  // that is consulted before the request is written. The request check
  // verifies the proof with this party's authority at the current wall time
  // (its error, e.g. ErrMobileRequestAuthority, unchanged); the other
  // refusals are ErrMobileAuthorizationUnavailable. No network use.
  base::Result<std::shared_ptr<const PreparedMobileRendezvousTicket>> PrepareTicket(
      base::ByteView proof, std::string_view accountGrant, base::ByteView endpointRelease,
      std::shared_ptr<AccountAdmissionWriteGate> gate) const;
  // One execution (the exchange's error unchanged). The ticket must verify
  // under the current bundle's preferred key, answer exactly the prepared
  // proof, which this party still accepts, and hold the wall time in
  // [IssuedAtMS, ExpiresAtMS); else ErrMobileAuthorizationUnavailable, as
  // for a ticket prepared by another party, a changed request or a status
  // other than "ok".
  base::Result<MobileRelayAuthorization> ExecuteTicket(
      const base::Context& ctx,
      const std::shared_ptr<const PreparedMobileRendezvousTicket>& prepared) const;

  // ---- The relay claim (mobile_relay_claim.cpp) -------------------------
  // Runs `attempt` for the authorization's single use and returns its stream
  // as a channel. The authorization must be current; the use marker's lock
  // is held for the whole call, so a concurrent attempt with an authorization
  // of the same prepared ticket waits and then finds it claimed. Succeeds only
  // when the function returned a stream and no error, claimed during the
  // call, and a second recheck passes. Failures: the first recheck's error
  // unchanged (the function is not called); otherwise
  // ErrMobileAuthorizationUnavailable, joined with the function's own error
  // when it returned one. A stream is never handed out on failure.
  base::Result<MobileRelayChannel> RunCurrentMobileRelayAuthorizationAttempt(
      const base::Context& ctx, const MobileRelayAuthorization& authorization,
      const MobileRelayAttemptFunc& attempt) const;
  // The authorization is this party's, its prepared request unchanged and
  // inside its lifetime, the proof accepted and bound to the ticket, and the
  // wall time inside the ticket's window. Local clocks only.
  base::Error validateFreshMobileRelayAuthorization(const MobileRelayAuthorization& a) const;
  // Fresh, and the ticket verifies again under the current bundle's
  // preferred key to the same body. Asks the trust store.
  base::Error validateCurrentMobileRelayAuthorization(const MobileRelayAuthorization& a) const;
  // Runs `check`, then (when it passes) `effect`, inside the registry trust
  // store's bounded attempt for this party's bootstrap, with the store's
  // clocks at the upper bound of registry time. Needs the bootstrap client
  // trust over a registry trust store and registry time. A failed check:
  // ErrMobileAuthorizationUnavailable; the store's errors unchanged.
  base::Error runMobileBootstrapEffect(const base::Context& ctx, const MobileGuardStep& check,
                                       const MobileEffectStep& effect) const;
  // A controller's check of its channel (mobile_controller_receipt.cpp):
  // its own open channel for `expected`, and `release` verifying as a
  // "qs-mobile" release under the controller's product admission.
  base::Error RequireMobileControllerChannel(const MobileRelayChannel& channel,
                                             const MobileAdmissionProposal& expected,
                                             base::ByteView release,
                                             const cspproductadmission::Admission& admission) const;

  const std::shared_ptr<Client>& client() const { return client_; }
  const std::shared_ptr<const mobileRendezvousAuthority>& authority() const { return authority_; }
  // The client and an authority bound to it are present.
  bool complete() const;

  // "Telvora Mobile Registry owner [redacted]".
  std::string String() const;

 private:
  MobileRendezvousClient(std::shared_ptr<Client> client,
                         std::shared_ptr<const mobileRendezvousAuthority> authority)
      : client_(std::move(client)), authority_(std::move(authority)) {}

  const std::shared_ptr<Client> client_;
  const std::shared_ptr<const mobileRendezvousAuthority> authority_;
};

void PrintTo(const MobileRendezvousClient& client, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const MobileRendezvousClient& client);

// Looks `binding`'s identity up with a signed self-lookup and registers it
// when the registry answers with the lookup-rejected error. A lookup that
// fails otherwise is tried twice; a commit at most twice. Context, client,
// binding or key refused: ErrRegistryIdentityUnavailable; the exchanges'
// errors unchanged.
base::Error registerBootstrapIdentity(const base::Context& ctx, Client* client,
                                      base::ByteView privateKey,
                                      const cspidentity::Binding& binding);
// An owned challenge for `action`, executed at most twice. Errors unchanged.
base::Result<IdentityChallenge> bootstrapIdentityChallenge(const base::Context& ctx,
                                                           const Client& client,
                                                           std::string_view action,
                                                           base::ByteView privateKey,
                                                           const cspidentity::Binding& binding);

}  // namespace cspregistryv2
