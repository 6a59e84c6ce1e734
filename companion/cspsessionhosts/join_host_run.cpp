// Run of the Join host: one join and the enrolment of its attachment.
#include <algorithm>
#include <utility>

#include "base/ct.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspcompanionrecords/post_join_owner.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspsessionhosts/join_host_run_internal.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsessionhosts {

base::Result<JoinEnrollmentResult> JoinHost::Run(
    const std::shared_ptr<cspcarrier::Conn>& connection, JoinEnrollmentConfig config) {
  // 1. The host and the connection.
  if (!runtime_ || !manager_ || !config.Confirm)
    return base::Fail(
        cspcompanionrecords::productE2EJoinError(kJoinHostUnavailable, base::Error()));
  if (base::Error err = connections_->beginConnection(connection))
    return base::Fail(cspcompanionrecords::productE2EJoinError(kJoinHostUnavailable, err));
  connectionRun counted{*connections_, connection.get()};

  // 2. The join context.
  runContext rc{base::WithTimeout(config.Context.value_or(base::Context::Background()),
                                  joinRunTimeout(config.Timeout), base::SystemContinuousClock()),
                {},
                {}};
  rc.host = rc.join.cancel.Link(callbackContext_.ctx);
  linkCarrier(rc, *connection);

  // 3. The consent must name this companion; nothing is read before.
  auto run = std::make_shared<JoinRun>();
  run->Context = rc.join.ctx;
  run->Connection = connection;
  run->Request = config.Consent;  // lists copied
  auto digest = joinConsentTarget(run->Request, companion_);
  if (!digest)
    return base::Fail(cspcompanionrecords::productE2EJoinError(
        ErrJoinConsentTargetRejected.Message(), digest.error()));
  run->GrantDigest = *digest;

  // 4. The handshake, with the local consent inside.
  JoinRunHooks hooks = callbacks_->forRun(*this, run, config);
  cspjoinruntime::CompanionJoinConfig jc;
  jc.Manager = manager_.get();
  jc.EffectiveGrantDigest = digestBytes(run->GrantDigest);
  jc.Timeout = config.Timeout;
  jc.Confirm = std::move(hooks.Confirm);
  jc.AuthenticateIntent = std::move(hooks.AuthenticateIntent);
  jc.Now = joinClock(config.Now);
  jc.ReceivePresentation = std::move(hooks.ReceivePresentation);
  jc.VerifyPendingRuntimePolicy = std::move(hooks.VerifyPendingRuntimePolicy);
  auto handshake = cspjoinruntime::RunCompanionJoin(connection.get(), std::move(jc));

  // 5. A handshake that failed or a consent that was not approved.
  attachsupervisor::AttachmentProposal proposal;
  cspsupervisor::EffectiveConsent consent;
  csplocalaccess::Session session;
  std::optional<csplocalaccess::PresentationCard> card;
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> admission;
  base::Error decisionError;
  {
    std::lock_guard lock(run->mu);
    proposal = run->Proposal;
    consent = run->Consent;
    session = run->Session;
    card = run->Card;
    admission = run->CustomerAdmission;
    decisionError = run->RunError;
  }
  if (!handshake || base::crypto::IsAllZero(proposal.ControllerIdentity)) {
    if (handshake && handshake->Transport) handshake->Transport->Close();
    // The join runtime tells only that the consent failed; the selection
    // error the decision kept is the cause.
    base::Error cause = handshake ? base::Error() : handshake.error();
    if (decisionError) cause = decisionError;
    return base::Fail(cspcompanionrecords::productE2EJoinError(kJoinAuthenticationFailed, cause));
  }
  cspjoinflow::CompanionEnrollmentContext context = std::move(*handshake);
  // The transport is the enrolment's once it is built; closed here on every
  // earlier way out.
  struct transportGuard {
    cspjoinflow::CompanionEnrollmentContext& ctx;
    ~transportGuard() {
      if (ctx.Transport) ctx.Transport->Close();
    }
  } closeTransport{context};

  // 6. The proposal.
  auto supervisor = runtime_->supervisor();
  if (!supervisor)
    return base::Fail(
        cspcompanionrecords::productE2EJoinError(kJoinHostUnavailable, base::Error()));
  auto proposed = runtime_->proposeJoinAttachment(proposal, consent);
  if (!proposed) return base::Fail(proposed.error());
  const std::shared_ptr<attachsupervisor::AttachmentContext> attachment = *proposed;
  const attachsupervisor::AttachmentID id = attachment->ID;
  bool committed = false;
  bool postJoinOpen = false;
  base::Error runError;
  auto cleanUp = [&] {
    if (committed) return;
    if (postJoinOpen) postJoin_->abortEnrollment(id);
    runtime_->joinApprovals().forgetJoinApproval(id.bytes());
    base::WallTime at = config.Now ? config.Now() : base::SystemWallClock().Now();
    base::Error aborted;
    if (auto* persistence = runtime_->persistence())
      aborted =
          persistence->AbortCredentialAttempt(at, id.bytes(), attachment->BootGeneration.bytes());
    else
      aborted = ErrRuntimeUnavailable;
    base::Error revoked = supervisor->Revoke(id, kReasonJoinEnrollmentFailed);
    if (aborted || revoked) runError = base::Join({runError, aborted, revoked});
  };
  auto fail = [&](base::Error err) -> base::Result<JoinEnrollmentResult> {
    runError = std::move(err);
    cleanUp();
    return base::Fail(runError);
  };

  // 7. Authentication within this boot.
  if (base::Error err = supervisor->BeginAuthentication(id)) return fail(err);
  if (base::Error err = supervisor->AuthenticationComplete(id, context.TranscriptHash))
    return fail(err);

  // 8. The controller's canonical identity.
  auto controller = invokeJoinAgentResolver(rc.join.ctx, resolveAgent_, context.Offer);
  if (!controller || !bindingMatchesJoin(companion_.Realm, *controller, context.Offer))
    return fail(ErrJoinCanonicalAgentRejected);

  // 9 to 15. The maintenance continuation's binding and the enrolment
  // (join_host_enrollment.cpp).
  joinEnrollmentStep step{connection,  config, *run,        *supervisor, context,
                          *attachment, id,     *controller, proposal,    consent,
                          admission,   card,   session,     postJoinOpen};
  if (base::Error err = enrollJoined(step)) return fail(err);

  // 16. Committed.
  if (config.attachmentOwner) config.attachmentOwner(attachment);
  committed = true;
  {
    std::lock_guard lock(run->mu);
    run->Completed = true;
  }
  return JoinEnrollmentResult{id, proposal.ControllerPublicID, proposal.ControllerName};
}

}  // namespace cspsessionhosts
