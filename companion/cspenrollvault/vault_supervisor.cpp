#include "companion/cspenrollvault/vault_supervisor.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/clock.h"
#include "base/ct.h"
#include "companion/attachsupervisor/enrollment_steps.h"
#include "companion/cspenrollflow/postjoin_authority.h"
#include "companion/cspsupervisor/postjoin_route_set.h"

namespace cspenrollvault {
namespace {

bool Same(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// An empty field takes the value; a field already set must hold it.
bool Complete(base::NullableBytes& field, base::ByteView value) {
  if (field.empty()) {
    field = base::NullableBytes(value);
    return true;
  }
  return Same(field, value);
}

}  // namespace

VaultEnrollmentSupervisor::VaultEnrollmentSupervisor(
    cspsupervisor::EnrollmentPersistence& persistence, ConsentPreparer consents,
    cspenrollflow::AttachmentID attachment, cspenrollflow::BootGenerationBytes boot,
    const base::WallClock& clock)
    : persistence_(persistence),
      consents_(std::move(consents)),
      attachment_(attachment),
      boot_(boot),
      clock_(clock) {}

bool VaultEnrollmentSupervisor::known(base::ByteView attachmentID) const {
  return Same(attachmentID, attachment_);
}

std::pair<cspenrollflow::AttachmentContext, bool> VaultEnrollmentSupervisor::Attachment(
    base::ByteView attachmentID) {
  std::lock_guard lock(mu_);
  if (!known(attachmentID)) return {{}, false};
  return {{boot_}, true};
}

cspenrollflow::BootGenerationBytes VaultEnrollmentSupervisor::BootGeneration() {
  std::lock_guard lock(mu_);
  return boot_;
}

base::Result<cspenrollflow::PreparedEnrollment> VaultEnrollmentSupervisor::PrepareEnrollment(
    base::ByteView attachmentID, const cspenrollflow::ConsentRequest& request,
    const cspenroll::EnrollmentConsent& consentTemplate) {
  std::lock_guard lock(mu_);
  if (!known(attachmentID) || !consents_) return base::Fail(ErrAttachmentUnknown);
  auto prepared = consents_(attachmentID, request, consentTemplate);
  if (!prepared) return base::Fail(prepared.error());
  cspenrollflow::PreparedEnrollment out{std::move(*prepared), consentTemplate};
  if (!Complete(out.Consent.ConsentRecordHash, out.Prepared.Hash) ||
      !Complete(out.Consent.EffectiveGrantDigest, out.Prepared.Effective.GrantHash))
    return base::Fail(ErrConsentTemplate);
  if (base::Error err =
          persistence_.PersistPendingEnrollment(out.Prepared, out.Consent, clock_.Now()))
    return base::Fail(err);
  return out;
}

base::Result<cspenrollflow::PreparedEnrollment>
VaultEnrollmentSupervisor::PrepareEnrollmentWithRouteSet(
    base::WallTime activation, base::WallTime now,
    cspenrollflow::CompanionRouteSetAuthority& authority,
    const cspenrollflow::RegisterPrimaryEndpoint& registerEndpoint, base::ByteView attachmentID,
    const cspenrollflow::ConsentRequest& request,
    const cspenroll::EnrollmentConsent& consentTemplate, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  namespace steps = attachsupervisor;
  // The route set is signed by the companion's own route set authority; a
  // commit-only view cannot prepare one.
  auto* postJoin = dynamic_cast<cspenrollflow::PostJoinRouteSetAuthority*>(&authority);
  if (postJoin == nullptr || !registerEndpoint || now.IsZero() || activation.IsZero())
    return base::Fail(ErrPostJoinUnavailable);
  // Held across the primary registration by design (bounded by its time-out
  // of at most 120 s): the steps of one enrollment stay in order. The state
  // mutex is taken only around this supervisor's own steps and never while
  // the route set authority is called: the flow calls into this supervisor
  // with the authority's lock held, so the order is authority, then state.
  std::lock_guard preparing(prepareMu_);
  std::optional<cspenrollflow::PreparedEnrollment> prepared;
  {
    std::lock_guard lock(mu_);
    if (!known(attachmentID) || !consents_) return base::Fail(ErrAttachmentUnknown);
    auto consent = consents_(attachmentID, request, consentTemplate);
    if (!consent) return base::Fail(consent.error());
    prepared.emplace(cspenrollflow::PreparedEnrollment{std::move(*consent), consentTemplate});
  }
  cspenrollflow::PreparedEnrollment& out = *prepared;
  if (!Complete(out.Consent.ConsentRecordHash, out.Prepared.Hash) ||
      !Complete(out.Consent.EffectiveGrantDigest, out.Prepared.Effective.GrantHash))
    return base::Fail(steps::ErrPostJoinSubstitution);

  auto routes = postJoin->authority().PrepareEnrollment(out.Consent, attachmentID, agent, companion,
                                                        activation, now);
  if (!routes || !routes->present() || base::crypto::IsAllZero(base::ByteView(routes->Digest())))
    return base::Fail(steps::ErrRouteSetPreparation);
  const cspsupervisor::PostJoinRouteSet view(*routes);
  out.Consent.RouteSet = view.Bytes();
  out.Consent.RouteSetSHA256 = base::NullableBytes(base::ByteView(view.Digest()));
  if (out.Consent.ValidateRouteSetProfile(true)) return base::Fail(steps::ErrRouteSetPersistence);
  {
    std::lock_guard lock(mu_);
    if (persistence_.PersistPreparedRouteSet(out.Prepared, out.Consent, &view, now))
      return base::Fail(steps::ErrRouteSetPersistence);
  }

  std::chrono::nanoseconds timeout{};
  base::Error current = authority.WithCurrentRouteSet(
      now,
      [&](base::WallTime authorityTime) -> base::Error {
        auto left = view.routes().RegistrationTimeout(authorityTime);
        if (!left) return left.error();
        timeout = *left;
        return base::Error();
      },
      out.Consent, agent, companion);
  if (current || timeout <= std::chrono::nanoseconds::zero() || timeout > std::chrono::seconds(120))
    return base::Fail(steps::ErrPrimaryRegistrationExpired);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                         std::chrono::duration_cast<base::Duration>(timeout),
                                         base::SystemContinuousClock());
  auto observation = registerEndpoint(ctx, out.Consent.RouteSet.view());
  cancel();
  if (!observation || view.ValidatePrimaryWaitingObservation(*observation))
    return base::Fail(steps::ErrPrimaryRegistrationRejected);

  if (base::Error err = authority.WithCurrentRouteSet(
          now,
          [&](base::WallTime authorityTime) -> base::Error {
            std::lock_guard lock(mu_);
            if (persistence_.PersistPrimaryEndpointWaiting(out.Prepared, out.Consent, &view,
                                                           *observation, authorityTime))
              return steps::ErrPrimaryWaitingPersistence;
            return persistence_.PersistPendingEnrollment(out.Prepared, out.Consent, clock_.Now());
          },
          out.Consent, agent, companion))
    return base::Fail(err);
  return out;
}

base::Result<cspenrollflow::RegistrationAnswer>
VaultEnrollmentSupervisor::PrepareRegistrationResponse(
    base::ByteView serverSetupSecret, base::WallTime at, base::ByteView attachmentID,
    const cspenrollflow::PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
    const cspenroll::RegistrationRequest& request) {
  std::lock_guard lock(mu_);
  if (!known(attachmentID)) return base::Fail(ErrAttachmentUnknown);
  auto r =
      persistence_.PrepareRegistrationResponse(prepared, consent, request, serverSetupSecret, at);
  if (!r) return base::Fail(r.error());
  return cspenrollflow::RegistrationAnswer{r->Replayed, std::move(r->Response)};
}

base::Result<cspenrollflow::CommittedEnrollment> VaultEnrollmentSupervisor::CommitEnrollment(
    base::ByteView companionPrivate, base::WallTime at, base::ByteView attachmentID,
    const cspenrollflow::PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
    const cspenroll::RegistrationRequest& request, const cspenroll::RegistrationResponse& response,
    const cspenroll::RegistrationUpload& upload) {
  std::lock_guard lock(mu_);
  if (!known(attachmentID)) return base::Fail(ErrAttachmentUnknown);
  auto r = persistence_.CommitEnrollment(prepared, consent, request, response, upload,
                                         companionPrivate, at);
  if (!r) return base::Fail(r.error());
  return cspenrollflow::CommittedEnrollment{std::move(r->Receipt), r->Duplicate, r->ReceiptHash};
}

base::Error VaultEnrollmentSupervisor::ConfirmEnrollmentAck(base::ByteView enrollmentID,
                                                            base::ByteView ack,
                                                            base::ByteView attachmentID,
                                                            base::ByteView macKey,
                                                            base::WallTime at) {
  std::lock_guard lock(mu_);
  if (!known(attachmentID)) return ErrAttachmentUnknown;
  return persistence_.CommitEnrollmentAck(attachment_, boot_, enrollmentID, ack, macKey, at);
}

}  // namespace cspenrollvault
