// Registry service grants: the account service's signed permission for one
// admission at the registry: one endpoint key, proven by one admission proof,
// performing one operation in one product role, under a registry assignment.
//
// The companion asks for a grant for its own rendezvous endpoint, hands the
// grant's compact text to the registry and performs the registry write that
// consumes it inside UseForNewAdmission, which re-checks everything at the
// moment of use under the account lock.
//
//   auto g = RequestRegistryServiceGrant(client, ctx, assignment, binding, requests);
//   auto compact = g->CompactForNewAdmission(now);       // what the registry sees
//   err = g->UseForNewAdmission(ctx, *compact, proof, clock, [&] { return write(); });
//
// States: a grant is immutable and usable while its assignment is, its
// document and bootstrap trust are current and its target is: for the
// companion's own endpoint the binding's product role is that of the
// assignment's artifact profile; for an external endpoint (requested with
// RequestExternalEndpointServiceGrant) the observation it carries is current
// (external_endpoint.h). It never outlives its assignment.
//
// Locks: the assignment checks take the account lock briefly; no lock is
// held across the network. UseForNewAdmission holds the account lock while it
// checks and while `use` runs, so no sign-out, sign-in or selection change
// can come between the last check and the registry write: `use` must not
// call anything of the client that takes the account lock.
//
// Printing a grant shows only "Telvora native service grant [redacted]".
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
#include "companion/accountapi/external_endpoint.h"
#include "companion/accountapi/registry_assignment.h"
#include "companion/cspconnectioninfo/service_grant.h"

namespace accountapi {

using cspconnectioninfo::AccountServiceAdmissionBinding;
inline constexpr std::size_t kMaxServiceGrantAnswer = 65536;

class RegistryServiceGrant {
 public:
  // The missing grant: admits nothing.
  RegistryServiceGrant() = default;

  // ErrAuthenticationRejected for a missing grant; the assignment's
  // RequireForNewConnection(now) error; ErrAuthenticationRejected unless the
  // binding's role is the profile's and the grant admits it at now.
  base::Error RequireForNewAdmission(base::WallTime now) const;
  // The compact text while RequireForNewAdmission(now) passes (its error).
  base::Result<std::string> CompactForNewAdmission(base::WallTime now) const;
  // Under the account lock (waited for under `ctx`, its error): the
  // assignment's requireForNewConnectionLocked(clock()) error; then
  // ErrAuthenticationRejected unless the target is current, `compact` is the
  // grant's compact text, SHA-256(proof) is the binding's proof hash and the
  // grant admits the binding; the context's error once it has ended;
  // otherwise `use`'s result, with the lock still held. `use` runs on no
  // failure. ErrAuthenticationRejected for a missing grant, clock or use.
  base::Error UseForNewAdmission(const base::Context& ctx, std::string_view compact,
                                 base::ByteView proof, const std::function<base::WallTime()>& clock,
                                 const std::function<base::Error()>& use) const;

  const RegistryAssignment& assignment() const { return assignment_; }
  const cspconnectioninfo::VerifiedAccountServiceGrant& verified() const { return verified_; }
  const AccountServiceAdmissionBinding& binding() const { return binding_; }
  // The observed external endpoint; none for the companion's own endpoint.
  const externalEndpointGrantTarget* external() const { return external_.get(); }

  std::string String() const { return "Telvora native service grant [redacted]"; }

 private:
  friend base::Result<RegistryServiceGrant> verifyRegistryServiceGrantTarget(
      const std::shared_ptr<accountsignin::Client>&, const RegistryAssignment&, std::string_view,
      std::string_view, base::WallTime, const AccountServiceAdmissionBinding&,
      std::shared_ptr<const externalEndpointGrantTarget>);
  bool made_ = false;
  RegistryAssignment assignment_;
  cspconnectioninfo::VerifiedAccountServiceGrant verified_;
  AccountServiceAdmissionBinding binding_;
  std::shared_ptr<const externalEndpointGrantTarget> external_;
};

void PrintTo(const RegistryServiceGrant&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const RegistryServiceGrant&);

// The request body, members in order: version 1, request_id, assignment_id,
// assignment_sha256 (of the assignment's compact text), endpoint_public_key,
// product_role, operation, admission_proof_sha256 (byte values unpadded
// base64url). ErrAuthenticationRejected when a text is not valid UTF-8.
base::Result<base::SecretBytes> encodeServiceGrantRequest(
    std::string_view requestID, const RegistryAssignment& assignment,
    const AccountServiceAdmissionBinding& binding);
// The same body from its parts: the digest is that of `assignmentCompact`,
// the assignment's compact text exactly as received.
base::Result<base::SecretBytes> encodeServiceGrantRequestFields(
    std::string_view requestID, std::string_view assignmentID, std::string_view assignmentCompact,
    const AccountServiceAdmissionBinding& binding);

// Asks for a grant for the companion's own endpoint (measured as phase
// "account.service_grant"). Errors: prepareTime's; ErrContextChanged (no
// client or assignment, one of another client, one that no longer serves a
// new connection, the account moved on); ErrAuthenticationRejected (an
// invalid binding, a role other than the profile's, any defect of the answer);
// the errors of the tokens, the request identifier and the POST unchanged;
// verifyRegistryServiceGrantTarget's. The answer is zeroed on every way out.
base::Result<RegistryServiceGrant> RequestRegistryServiceGrant(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryAssignment& assignment, const AccountServiceAdmissionBinding& binding,
    nativeAccountRequests& requests);

// RequestRegistryServiceGrant for `target` (none: the companion's own
// endpoint), which must be current (serviceGrantTargetCurrent) before and
// after the tokens are taken (else ErrAuthenticationRejected).
base::Result<RegistryServiceGrant> requestRegistryServiceGrant(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryAssignment& assignment, std::shared_ptr<const externalEndpointGrantTarget> target,
    const AccountServiceAdmissionBinding& binding, nativeAccountRequests& requests);

// Asks for a grant for an external endpoint: the connection information
// `connection` verified under `trust`, whose rendezvous registration proof
// is `proof`. Errors: ErrContextChanged (no client or assignment, one of
// another client, one that no longer serves a new connection at the account
// time); prepareTime's; observeExternalEndpoint's ErrAuthenticationRejected
// (nothing is sent then); requestRegistryServiceGrant's. `continuous` is
// the clock the endpoint's route verification is read on.
base::Result<RegistryServiceGrant> RequestExternalEndpointServiceGrant(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryAssignment& assignment, const cspconnectioninfo::VerifiedConnection& connection,
    const cspconnectioninfo::VerifiedTrust& trust, base::ByteView proof,
    nativeAccountRequests& requests,
    base::ContinuousClock& continuous = base::SystemContinuousClock());

// Verifies the compact grant answered to `requestID` at `now`.
// ErrContextChanged unless client and assignment belong together, the
// identifier has the UUID form and the assignment serves a new connection at
// now; ErrAuthenticationRejected for every other failure (the target, the
// signed grant under the assignment's bootstrap and the binding, the account,
// the context, the assignment's id, hash and revision, the request, a grant
// that outlives its assignment).
base::Result<RegistryServiceGrant> verifyRegistryServiceGrantTarget(
    const std::shared_ptr<accountsignin::Client>& client, const RegistryAssignment& assignment,
    std::string_view compact, std::string_view requestID, base::WallTime now,
    const AccountServiceAdmissionBinding& binding,
    std::shared_ptr<const externalEndpointGrantTarget> target = nullptr);

}  // namespace accountapi
