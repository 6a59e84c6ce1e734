// The post-join owner's status-2 retry road (post_join_status2.h).
#include <utility>

#include "base/ct.h"
#include "base/either_context.h"
#include "base/hash.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionrecords/status2_recovery_record.h"
#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/csplocalpackage/companion_post_join_owner.h"
#include "companion/csplocalpackage/post_join_owner_package.h"
#include "companion/csplocalpackage/product_post_join_endpoints.h"
#include "companion/csppostjoin/route_authority.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/post_join_authorization.h"
#include "companion/cspregistryv2/post_join_ticket.h"

namespace csplocalpackage {
namespace {

using State = companionPostJoinRegistrationState;

bool allZero(const std::array<std::uint8_t, 32>& digest) {
  return base::crypto::IsAllZero(base::ByteView(digest));
}

std::optional<attachsupervisor::AttachmentID> attachmentOf(base::ByteView bytes) {
  auto id = attachsupervisor::AttachmentID::FromBytes(bytes);
  if (!id || id->IsZero()) return std::nullopt;
  return id;
}

// Closes an endpoint the preparation opened and did not hand over, and wipes
// the relay's observation of it.
void dropOpened(productPostJoinEndpoint& opened) {
  if (opened.waiting) opened.waiting->Close();
  base::Wipe(base::MutableByteView(opened.registration));
}

}  // namespace

base::Result<csppostjoin::PreparedStatus2Reconciliation> companionPostJoinOwner::PrepareStatus2(
    const base::Context& ctx, base::ByteView attachmentID, base::ByteView core,
    base::WallTime now) {
  const auto id = attachmentOf(attachmentID);
  if (product_ == nullptr || !registry_ || !authority_ || ctx.Done() || !id || core.empty() ||
      now.IsZero())
    return base::Fail(ErrStatus2PreparationUnavailable);

  Registration registration;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id->bytes());
    if (closed_ || it == entries_.end()) return base::Fail(ErrStatus2PreparationRejected);
    companionPostJoinRegistration& r = *it->second;
    if (r.state != State::postJoinRegistrationPrimaryTaken || !r.routes || allZero(r.routeDigest) ||
        r.retry || r.recovery.present())
      return base::Fail(ErrStatus2PreparationRejected);
    // Written with mu_ held: the owner's lock comes before the vault's.
    cspcompanionrecords::status2RecoveryWrite first;
    first.AttachmentID = *id;
    first.RouteSetSHA256 = r.routeDigest;
    first.Stage = cspcompanionrecords::kStageReleasePrepared;
    first.Core = core;
    if (product_->putPostJoinStatus2Recovery("", now, first))
      return base::Fail(ErrStatus2PreparationPersistenceRejected);
    r.state = State::postJoinRegistrationStatus2Preparing;
    registration = it->second;
  }

  auto prepared = prepareStatus2Retry(ctx, *id, registration, core, now);
  if (!prepared) return base::Fail(cleanUpStatus2Preparation(*id, registration, prepared.error()));
  return prepared;
}

base::Result<csppostjoin::PreparedStatus2Reconciliation>
companionPostJoinOwner::prepareStatus2Retry(const base::Context& ctx,
                                            const attachsupervisor::AttachmentID& id,
                                            const Registration& registration, base::ByteView core,
                                            base::WallTime now) {
  cspidentity::Binding agent;
  cspidentity::Binding companion;
  csppostjoin::PreparedRouteSet routes;
  Key digest{};
  {
    std::lock_guard lock(mu_);
    agent = registration->agent;
    companion = registration->companion;
    routes = *registration->routes;
    digest = registration->routeDigest;
  }

  const base::EitherContext step(ctx, ctx_);
  auto preparedChallenge =
      product_->preparePostJoinChallenge(*registry_, kPostJoinRendezvousEndpointAction, companion);
  if (!preparedChallenge) return base::Fail(ErrStatus2ChallengeUnavailable);
  auto challenge = executePostJoinChallenge(step.ctx(), *preparedChallenge);
  if (!challenge) return base::Fail(ErrStatus2ChallengeUnavailable);

  base::Result<cspregistryv2::PreparedPostJoinTicket> ticket;
  {
    auto material = product_->postJoinIdentity();
    if (!material || material->PrivateKey.size() != 64 || !material->Binding.Equal(companion))
      return base::Fail(ErrStatus2IdentityUnavailable);
    ticket = product_->prepareRetryPostJoinTicket(
        *registry_, routes, material->PrivateKey.view(),
        cspregistryv2::PostJoinTicketParties{material->Binding, agent, *challenge});
    material->PrivateKey.Clear();
  }
  if (!ticket) return base::Fail(ErrStatus2EndpointTicketUnavailable);
  base::Error ticketCause;
  auto authorization = executePostJoinTicket(step.ctx(), *ticket, ticketCause);
  if (!authorization)
    return base::Fail(cspcompanionrecords::productE2EJoinError(
        kStatus2EndpointAuthorizationUnavailable, ticketCause));

  auto admission = product_->postJoinRelayAdmission(product_->postJoinNow(), productRelease_);
  if (!admission) return base::Fail(ErrStatus2RetryRelayAdmissionUnavailable);

  auto opened = product_->openRetryPostJoinEndpoint(
      step.ctx(), *registry_, routes,
      productPostJoinEndpointMaterial{trust_, *authorization, companion, agent,
                                      std::move(*admission)});
  if (!opened || !opened->waiting || opened->registration.empty()) {
    const base::Error cause = opened ? base::Error() : opened.error();
    if (opened) dropOpened(*opened);
    return base::Fail(
        cspcompanionrecords::productE2EJoinError(kStatus2RetryEndpointUnavailable, cause));
  }

  cspcompanionrecords::status2RecoveryWrite second;
  second.AttachmentID = id;
  second.RouteSetSHA256 = digest;
  second.Stage = cspcompanionrecords::kStageEndpointWaiting;
  second.Core = core;
  second.WaitingObservation = opened->registration;
  if (product_->putPostJoinStatus2Recovery(cspcompanionrecords::kStageReleasePrepared, now,
                                           second)) {
    dropOpened(*opened);
    return base::Fail(ErrStatus2WaitingPersistenceRejected);
  }

  auto reconciliation =
      authority_->PrepareStatus2Reconciliation(routes, core, opened->registration, now);
  base::Wipe(base::MutableByteView(opened->registration));
  if (!reconciliation || !reconciliation->present()) {
    opened->waiting->Close();
    // The authority refuses once Close has closed it: that is the owner
    // having changed under the preparation, as the re-check would find.
    std::lock_guard lock(mu_);
    return base::Fail(closed_ ? ErrStatus2RetryPublicationRejected : ErrStatus2ReleaseUnavailable);
  }

  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id.bytes());
    if (!closed_ && it != entries_.end() && it->second == registration &&
        registration->state == State::postJoinRegistrationStatus2Preparing &&
        !registration->retry && !registration->recovery.present()) {
      registration->retry = opened->waiting;
      registration->recovery = *reconciliation;
      registration->state = State::postJoinRegistrationStatus2Prepared;
      return std::move(*reconciliation);
    }
  }
  opened->waiting->Close();
  return base::Fail(ErrStatus2RetryPublicationRejected);
}

base::Error companionPostJoinOwner::cleanUpStatus2Preparation(
    const attachsupervisor::AttachmentID& id, const Registration& registration, base::Error err) {
  Key digest{};
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id.bytes());
    // Gone (Close, abort) or replaced: its record waits for the next start.
    if (it == entries_.end() || it->second != registration ||
        registration->state == State::postJoinRegistrationStatus2Published)
      return err;
    if (registration->retry) std::exchange(registration->retry, nullptr)->Close();
    digest = registration->routeDigest;
    entries_.erase(it);
  }

  auto sampled = product_->postJoinSampledWall();
  if (!sampled || sampled->IsZero()) {
    Close();
    return base::Join({std::move(err), ErrStatus2CleanupTimeUnavailable});
  }
  if (base::Error retired =
          product_->retireInterruptedPostJoinStatus2Recovery(*sampled, id, digest)) {
    Close();
    return base::Join({std::move(err), ErrStatus2CleanupFailed, std::move(retired)});
  }
  return err;
}

base::Error companionPostJoinOwner::PublishStatus2(
    const base::Context& ctx, base::ByteView attachmentID,
    const csppostjoin::PreparedStatus2Reconciliation& prepared, base::ByteView reconciliation,
    base::WallTime now) {
  const auto id = attachmentOf(attachmentID);
  if (product_ == nullptr || ctx.Done() || !id || !prepared.present() || reconciliation.empty())
    return ErrStatus2PublicationUnavailable;
  const Key digest = base::crypto::Sha256(reconciliation);

  // Held to the end, the vault commit included.
  std::lock_guard lock(mu_);
  auto it = entries_.find(id->bytes());
  if (closed_ || it == entries_.end()) return ErrStatus2PublicationRejected;
  companionPostJoinRegistration& r = *it->second;
  if (r.state != State::postJoinRegistrationStatus2Prepared || !r.retry ||
      !r.recovery.SameAs(prepared) || !allZero(r.reconcile))
    return ErrStatus2PublicationRejected;

  bool extended = false;
  base::Error persisted;
  // The copies WithExtension lends are wiped when the callback returns.
  (void)prepared.WithExtension([&](base::ByteView core, base::ByteView, base::ByteView release,
                                   base::ByteView observation) -> base::Error {
    extended = true;
    cspcompanionrecords::status2RecoveryWrite third;
    third.AttachmentID = *id;
    third.RouteSetSHA256 = r.routeDigest;
    third.Stage = cspcompanionrecords::kStageReconciliationPublished;
    third.Core = core;
    third.WaitingObservation = observation;
    third.RetryRelease = release;
    third.Reconciliation = reconciliation;
    persisted = product_->putPostJoinStatus2Recovery(cspcompanionrecords::kStageEndpointWaiting,
                                                     now, third);
    return persisted;
  });
  if (!extended) return ErrStatus2PublicationGraphRejected;
  if (persisted) return ErrStatus2PublicationPersistenceRejected;
  r.reconcile = digest;
  r.state = State::postJoinRegistrationStatus2Published;
  return base::Error();
}

base::Result<std::shared_ptr<cspcompanionrecords::productPostJoinWaiting>>
companionPostJoinOwner::takePublishedStatus2Retry(const attachsupervisor::AttachmentID& id) {
  if (id.IsZero()) return base::Fail(cspcompanionrecords::ErrStatus2RetryUnavailable);
  std::lock_guard lock(mu_);
  auto it = entries_.find(id.bytes());
  if (closed_ || it == entries_.end())
    return base::Fail(cspcompanionrecords::ErrStatus2RetryUnavailable);
  companionPostJoinRegistration& r = *it->second;
  if (r.state != State::postJoinRegistrationStatus2Published || !r.retry || !r.recovery.present() ||
      allZero(r.reconcile))
    return base::Fail(cspcompanionrecords::ErrStatus2RetryUnavailable);
  return std::exchange(r.retry, nullptr);
}

base::Error companionPostJoinOwner::claimMobilePrimary(const attachsupervisor::AttachmentID& id) {
  if (id.IsZero()) return ErrMobilePrimaryUnavailable;
  std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> primary;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id.bytes());
    if (closed_ || it == entries_.end()) return ErrMobilePrimaryRejected;
    companionPostJoinRegistration& r = *it->second;
    if (r.state != State::postJoinRegistrationEnrolled || !r.waiting || !r.routes ||
        allZero(r.routeDigest) || r.retry || r.recovery.present())
      return ErrMobilePrimaryRejected;
    primary = std::exchange(r.waiting, nullptr);
    r.state = State::postJoinRegistrationPrimaryTaken;
  }
  if (primary->CloseResult()) return ErrMobilePrimaryRetirementFailed;
  return base::Error();
}

}  // namespace csplocalpackage
