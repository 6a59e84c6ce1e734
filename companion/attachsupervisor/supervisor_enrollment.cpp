// The enrollment steps: each durable through the enrollment persistence
// first, then applied to the attachment only while it is still the one filed
// in this boot.
#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/ct.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/csppostjoin/route_authority.h"
#include "companion/cspsupervisor/postjoin_route_set.h"

namespace attachsupervisor {

namespace {

// Empty, or exactly the 32 bytes of `want`.
bool sameOrEmpty(const base::NullableBytes& got, const Hash32& want) {
  return got.empty() ||
         (got.size() == want.size() && base::crypto::ConstantTimeEqual(got.view(), want));
}

// Completes the consent's hashes from the prepared consent; false when it
// already names others.
bool fillHashes(cspenroll::EnrollmentConsent& consent, const cspsupervisor::PreparedConsent& p) {
  if (!sameOrEmpty(consent.ConsentRecordHash, p.Hash) ||
      !sameOrEmpty(consent.EffectiveGrantDigest, p.Effective.GrantHash))
    return false;
  consent.ConsentRecordHash = base::NullableBytes(base::ByteView(p.Hash));
  consent.EffectiveGrantDigest = base::NullableBytes(base::ByteView(p.Effective.GrantHash));
  return true;
}

}  // namespace

base::Result<PreparedConsent> CompanionSupervisor::prepareEnrollmentOf(
    const AttachmentSnapshot& target, const ConsentPersist& persist,
    const ConsentRequest& request) {
  const ConsentApply apply = [&](const EffectiveConsent& effective) {
    return withExpectedAttachment(
        target.Context, target.Boot,
        [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) {
          return a.confirmEnrollmentConsent(effective);
        });
  };
  return consent_->prepareEnrollment(target.Context.get(), persist, apply, request);
}

base::Result<PreparedEnrollment> CompanionSupervisor::PrepareEnrollment(
    const AttachmentID& id, const ConsentRequest& request,
    const cspenroll::EnrollmentConsent& consent) {
  if (enrollment_ == nullptr) return base::Fail(ErrEnrollmentPersistenceUnavailable);
  auto target = attachmentSnapshotForCurrentBoot(id);
  if (!target) return base::Fail(target.error());
  cspenroll::EnrollmentConsent working = consent;
  const ConsentPersist persist =
      [&](const cspsupervisor::PreparedConsent& prepared) -> base::Error {
    if (!fillHashes(working, prepared)) return ErrEnrollmentSubstitution;
    return enrollment_->PersistPendingEnrollment(prepared, working, request.AuthorizedAt);
  };
  auto prepared = prepareEnrollmentOf(*target, persist, request);
  if (!prepared) return base::Fail(prepared.error());
  return PreparedEnrollment{std::move(*prepared), std::move(working)};
}

base::Result<PreparedEnrollment> CompanionSupervisor::PrepareEnrollmentWithRouteSet(
    const AttachmentID& id, const ConsentRequest& request,
    const cspenroll::EnrollmentConsent& consent, base::WallTime activation, base::WallTime now,
    csppostjoin::CompanionRouteSetAuthority* authority,
    const RegisterPrimaryEndpoint& registerEndpoint, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  if (enrollment_ == nullptr || authority == nullptr || !registerEndpoint || now.IsZero() ||
      activation.IsZero())
    return base::Fail(ErrPostJoinPersistenceUnavailable);
  auto target = attachmentSnapshotForCurrentBoot(id);
  if (!target) return base::Fail(target.error());

  cspenroll::EnrollmentConsent working = consent;
  const ConsentPersist persist =
      [&](const cspsupervisor::PreparedConsent& prepared) -> base::Error {
    if (!fillHashes(working, prepared)) return ErrPostJoinSubstitution;

    auto routes =
        authority->PrepareEnrollment(working, id.view(), agent, companion, activation, now);
    if (!routes || !routes->present() || base::crypto::IsAllZero(base::ByteView(routes->Digest())))
      return ErrRouteSetPreparation;
    const cspsupervisor::PostJoinRouteSet view(*routes);
    working.RouteSet = view.Bytes();
    working.RouteSetSHA256 = base::NullableBytes(base::ByteView(view.Digest()));
    if (working.ValidateRouteSetProfile(true) ||
        enrollment_->PersistPreparedRouteSet(prepared, working, &view, now))
      return ErrRouteSetPersistence;

    std::chrono::nanoseconds timeout{};
    base::Error current = authority->WithCurrentRouteSet(
        working, agent, companion, now, [&](base::WallTime authorityTime) -> base::Error {
          auto left = view.routes().RegistrationTimeout(authorityTime);
          if (!left) return left.error();
          timeout = *left;
          return base::Error();
        });
    if (current || timeout <= std::chrono::nanoseconds::zero() ||
        timeout > std::chrono::seconds(120))
      return ErrPrimaryRegistrationExpired;

    // The network call: bounded by the time-out, made without the route set
    // authority's lock (the consent authority's stays held by design).
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                           std::chrono::duration_cast<base::Duration>(timeout),
                                           base::SystemContinuousClock());
    auto observation = registerEndpoint(ctx, working.RouteSet.view());
    cancel();
    if (!observation || view.ValidatePrimaryWaitingObservation(*observation))
      return ErrPrimaryRegistrationRejected;

    return authority->WithCurrentRouteSet(
        working, agent, companion, now, [&](base::WallTime authorityTime) -> base::Error {
          if (enrollment_->PersistPrimaryEndpointWaiting(prepared, working, &view, *observation,
                                                         authorityTime))
            return ErrPrimaryWaitingPersistence;
          return enrollment_->PersistPendingEnrollment(prepared, working, request.AuthorizedAt);
        });
  };
  auto prepared = prepareEnrollmentOf(*target, persist, request);
  if (!prepared) return base::Fail(prepared.error());
  return PreparedEnrollment{std::move(*prepared), std::move(working)};
}

base::Result<cspsupervisor::RegistrationExchange> CompanionSupervisor::PrepareRegistrationResponse(
    const AttachmentID& id, const cspsupervisor::PreparedConsent& prepared,
    const cspenroll::EnrollmentConsent& consent, const cspenroll::RegistrationRequest& request,
    base::ByteView serverSetupSecret, base::WallTime now) {
  if (enrollment_ == nullptr) return base::Fail(ErrRegistrationResponseUnavailable);
  auto target = attachmentSnapshotForCurrentBoot(id);
  if (!target || target->Context->State() != AttachmentState::kConsentConfirmedPendingEnrolment)
    return base::Fail(ErrRegistrationResponseUnavailable);
  auto exchange =
      enrollment_->PrepareRegistrationResponse(prepared, consent, request, serverSetupSecret, now);
  if (!exchange) return base::Fail(exchange.error());
  if (withExpectedAttachment(target->Context, target->Boot,
                             [](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) {
                               return a.State() ==
                                              AttachmentState::kConsentConfirmedPendingEnrolment
                                          ? base::Error()
                                          : ErrRegistrationStateChanged;
                             }))
    return base::Fail(ErrRegistrationOldBoot);
  return exchange;
}

base::Result<cspsupervisor::EnrollmentReceipt> CompanionSupervisor::CommitEnrollment(
    const AttachmentID& id, const cspsupervisor::PreparedConsent& prepared,
    const cspenroll::EnrollmentConsent& consent, const cspenroll::RegistrationRequest& request,
    const cspenroll::RegistrationResponse& response, const cspenroll::RegistrationUpload& upload,
    base::ByteView companionPrivate, base::WallTime now) {
  if (enrollment_ == nullptr) return base::Fail(ErrEnrollmentPersistenceUnavailable);
  auto target = attachmentSnapshotForCurrentBoot(id);
  if (!target) return base::Fail(target.error());

  if (target->Context->State() == AttachmentState::kAuthorizedAwaitingAgentAck) {
    auto stored = enrollment_->CommitEnrollment(prepared, consent, request, response, upload,
                                                companionPrivate, now);
    if (!stored || !stored->Duplicate) return base::Fail(ErrEnrollmentDuplicate);
    if (withExpectedAttachment(target->Context, target->Boot,
                               [](AttachmentContext&, attachsupervisor::ResourceCoordinator&) {
                                 return base::Error();
                               }))
      return base::Fail(ErrEnrollmentDuplicateOldBoot);
    return stored;
  }

  cspsupervisor::EnrollmentReceipt receipt;
  const ConsentPersist persist = [&](const cspsupervisor::PreparedConsent& kept) -> base::Error {
    auto committed = enrollment_->CommitEnrollment(kept, consent, request, response, upload,
                                                   companionPrivate, now);
    if (!committed) return committed.error();
    if (committed->Duplicate) return ErrUnexpectedDuplicate;
    receipt = std::move(*committed);
    return base::Error();
  };
  const ConsentApply apply = [&](const EffectiveConsent& effective) {
    return withExpectedAttachment(
        target->Context, target->Boot,
        [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) {
          return a.enrollmentCommitted(effective);
        });
  };
  if (base::Error err =
          consent_->finalizeEnrollment(target->Context.get(), persist, apply, prepared))
    return base::Fail(err);
  return receipt;
}

base::Error CompanionSupervisor::ConfirmEnrollmentAck(const AttachmentID& id,
                                                      base::ByteView enrollmentID,
                                                      base::ByteView ack,
                                                      base::ByteView confirmationKey,
                                                      base::WallTime now) {
  if (enrollment_ == nullptr) return ErrEnrollmentPersistenceUnavailable;
  auto target = attachmentSnapshotForCurrentBoot(id);
  if (!target) return target.error();
  if (base::Error err = enrollment_->CommitEnrollmentAck(id.view(), target->Boot.view(),
                                                         enrollmentID, ack, confirmationKey, now))
    return err;
  if (withExpectedAttachment(target->Context, target->Boot,
                             [](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) {
                               return a.agentAuthorizedAck();
                             }))
    return ErrEnrollmentAckRecovery;
  return base::Error();
}

}  // namespace attachsupervisor
