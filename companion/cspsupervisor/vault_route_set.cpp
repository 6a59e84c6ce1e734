// The two post-join steps before the consent: the prepared route set and the
// primary endpoint's waiting observation.
#include "companion/csppostjoin/context.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_internal.h"
#include "companion/cspsupervisor/route_state.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsupervisor {

using namespace enrollment_internal;

base::Bytes routesAttachmentID(const PreparedRouteSet& routes) {
  auto context = csppostjoin::DecodeEnrollmentContext(routes.EnrollmentContextBytes());
  if (!context) return {};
  return base::ToBytes(context->AttachmentID.view());
}

bool samePreparedRouteState(const PreparedRouteSet* routes, const vaultEnrollmentState& s,
                            const cspenroll::EnrollmentConsent& c) {
  if (routes == nullptr) return false;
  const auto digest = routes->Digest();
  const base::Bytes attachment = routesAttachmentID(*routes);
  return s.Domain == kEnrollmentStateKind.Domain && !attachment.empty() &&
         Same(s.AttachmentID, attachment) && Same(s.BootGeneration, c.BootGeneration) &&
         Same(s.EnrollmentID, c.EnrollmentID) && Same(s.OfferID, c.OfferID) &&
         Same(s.ConsentRecordHash, c.ConsentRecordHash) &&
         Same(s.TranscriptHash, c.TranscriptHash) && Same(s.RouteSet, routes->Bytes()) &&
         Same(s.RouteSetSHA256, digest) &&
         Same(s.EnrollmentContext, routes->EnrollmentContextBytes()) &&
         Same(s.PreparedBinding, routes->PreparedBindingBytes()) &&
         Same(s.ArtifactAuthority, routes->ArtifactAuthorityBytes());
}

base::Error VaultPersistence::PersistPreparedRouteSet(const PreparedConsent& p,
                                                      const cspenroll::EnrollmentConsent& c,
                                                      const PreparedRouteSet* routes,
                                                      base::WallTime at) {
  std::lock_guard lock(mu_);
  if (routes == nullptr || at.IsZero() || base::crypto::IsAllZero(p.Hash) ||
      !ConsentBinding(p, c) || !Same(c.TranscriptHash, p.Effective.TranscriptHash) ||
      !Same(c.BootGeneration, p.Record.BootGeneration) || c.ValidateRouteSetProfile(true) ||
      !Same(c.RouteSet, routes->Bytes()))
    return ErrRouteSetPersistence;
  auto head = requireUncommittedCredentialGeneration(
      store_, p.Record.Realm.text(), p.Record.ControllerIdentity, p.Record.CompanionIdentity,
      c.CredentialGeneration);
  if (!head) return head.error();
  const auto digest = routes->Digest();
  const base::Bytes context = routes->EnrollmentContextBytes();
  const base::Bytes binding = routes->PreparedBindingBytes();
  const base::Bytes authority = routes->ArtifactAuthorityBytes();
  if (base::crypto::IsAllZero(digest) || !Same(c.RouteSetSHA256, digest) || context.empty() ||
      binding.empty() || authority.empty())
    return ErrRouteSetPersistence;

  const cspvault::RecordID stateID =
      enrollmentStateID(p.Record.AttachmentID, p.Record.BootGeneration);
  auto stored = read(stateID);
  if (!stored) return stored.error();
  if (*stored) {
    auto state = decodeEnrollmentState(**stored);
    if (state && state->State == kStateRouteSetPrepared &&
        samePreparedRouteState(routes, *state, c))
      return base::Error();
    return ErrRouteSetRetryMismatch;
  }
  vaultEnrollmentState next = FreshState(p, c, kStateRouteSetPrepared);
  next.RouteSet = Blob(routes->Bytes());
  next.RouteSetSHA256 = Blob(digest);
  next.EnrollmentContext = Blob(context);
  next.PreparedBinding = Blob(binding);
  next.ArtifactAuthority = Blob(authority);
  auto encoded = Encode(next);
  if (!encoded) return encoded.error();
  cspvault::Transaction tx;
  tx.Puts.push_back(PutOf(stateID, kEnrollmentStateKind, *encoded));
  tx.Expectations = {*head, Absent(stateID)};
  tx.Timestamp = at;
  return commit_(tx);
}

base::Error VaultPersistence::PersistPrimaryEndpointWaiting(const PreparedConsent& p,
                                                            const cspenroll::EnrollmentConsent& c,
                                                            const PreparedRouteSet* routes,
                                                            base::ByteView observation,
                                                            base::WallTime at) {
  std::lock_guard lock(mu_);
  if (routes == nullptr || at.IsZero() || routes->ValidatePrimaryWaitingObservation(observation) ||
      c.ValidateRouteSetProfile(true))
    return ErrWaitingPersistence;
  auto head = requireUncommittedCredentialGeneration(
      store_, p.Record.Realm.text(), p.Record.ControllerIdentity, p.Record.CompanionIdentity,
      c.CredentialGeneration);
  if (!head) return head.error();

  const cspvault::RecordID stateID =
      enrollmentStateID(p.Record.AttachmentID, p.Record.BootGeneration);
  auto stored = read(stateID);
  if (!stored) return stored.error();
  auto state = decodeEnrollmentState(*stored);
  if (!state ||
      (state->State != kStateRouteSetPrepared && state->State != kStatePrimaryEndpointWaiting) ||
      !samePreparedRouteState(routes, *state, c))
    return ErrRouteSetState;
  if (state->State == kStatePrimaryEndpointWaiting)
    return Same(state->WaitingObservation, observation) ? base::Error() : ErrWaitingRetryMismatch;

  state->State = std::string(kStatePrimaryEndpointWaiting);
  state->WaitingObservation = Blob(observation);
  auto encoded = Encode(*state);
  if (!encoded) return encoded.error();
  cspvault::Transaction tx;
  tx.Puts.push_back(PutOf(stateID, kEnrollmentStateKind, *encoded));
  tx.Expectations = {*head, Unchanged(stateID, **stored)};
  tx.Timestamp = at;
  return commit_(tx);
}

}  // namespace cspsupervisor
