// The Join host run's enrolment: what follows the controller's canonical
// identity, up to the commit (JoinHost::Run, join_host_run.cpp).
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "companion/cspcompanionrecords/post_join_owner.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspenrollflow/companion.h"
#include "companion/cspenrollvault/attachment_supervisor.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspsessionhosts/join_host_run_internal.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"

namespace cspsessionhosts {

base::Error JoinHost::enrollJoined(joinEnrollmentStep& step) {
  const JoinEnrollmentConfig& config = step.config;
  const attachsupervisor::AttachmentID& id = step.id;
  const cspidentity::Binding& controller = step.controller;

  // 9. A maintenance continuation's admission binds its continuation to the
  // new attachment (nothing for an ordinary join).
  if (config.maintenance) {
    if (base::Error err = config.maintenance->associate(id.bytes(), step.consent)) return err;
  }

  // 10. The credential generation.
  std::uint64_t generation = credentialGeneration_;
  if (resolveCredentialGeneration_) {
    auto resolved = resolveCredentialGeneration_(controller, companion_);
    if (!resolved)
      return cspcompanionrecords::productE2EJoinError(kCredentialGenerationUnavailable,
                                                      resolved.error());
    if (*resolved == 0) return ErrCredentialGenerationUnavailable;
    generation = *resolved;
  }

  // 11. The post-join enrolment record.
  std::optional<cspenrollflow::PostJoinEnrollment> postJoinRecord;
  if (postJoin_) {
    auto record = postJoin_->enrollment(id, controller, companion_);
    if (!record) return record.error();
    postJoinRecord = std::move(*record);
    step.postJoinOpen = true;
  }

  // 12. The companion side of the enrolment exchange.
  cspenrollvault::AttachmentEnrollmentSupervisor steps(step.supervisor);
  cspenrollflow::CompanionConfig fc;
  fc.Context = std::move(step.context);
  fc.Supervisor = &steps;
  fc.AttachmentID = id.bytes();
  fc.Agent = controller;
  fc.Companion = companion_;
  fc.CompanionPrivate = companionPrivate_.Clone();
  fc.ServerSetup.PublicBytes = serverSetup_.PublicBytes;
  fc.ServerSetup.SecretBytes = serverSetup_.SecretBytes.Clone();
  fc.ServerSetup.ID = serverSetup_.ID;
  fc.CredentialGeneration = generation;
  fc.PostJoin = std::move(postJoinRecord);
  auto flow = cspenrollflow::Companion::New(std::move(fc));
  if (!flow) return flow.error();

  // 13. The approval the controller's first login spends.
  CooperativeCandidateOverview candidate = cooperativeCandidateOverview(
      &step.consent, step.attachment.BootGeneration, id, step.proposal);
  candidate.ControllerFingerprint = step.proposal.ControllerIdentity;
  std::vector<std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>> customers;
  if (step.admission) customers.push_back(step.admission);
  base::WallTime now = config.Now ? config.Now() : runtime_->currentTime();
  runtime_->joinApprovals().rememberJoinApproval(now, step.card, customers, candidate,
                                                 step.session);

  // 14. The enrolment exchange (closes the flow and its transport).
  if (base::Error err = cspjoinruntime::RunCompanionEnrollmentWithClock(
          step.connection.get(), flow->get(), config.Timeout, config.Now, step.run.Request))
    return cspcompanionrecords::safeProductFailureCategory(err, err);

  // 15. The post-join enrolment is complete.
  if (postJoin_) {
    if (base::Error err = postJoin_->completeEnrollment(id)) return err;
  }
  return base::Error();
}

}  // namespace cspsessionhosts
