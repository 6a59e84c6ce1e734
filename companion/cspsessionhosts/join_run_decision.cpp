// The consent and attachment decision of one Join run (join_run_decision.h).
#include "companion/cspsessionhosts/join_run_decision.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/ct.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/join_consent_ask.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspsessionhosts/join_run_callbacks.h"
#include "companion/cspsessionhosts/join_run_continuation.h"
#include "companion/cspsessionhosts/local_access_selection.h"

namespace cspsessionhosts {

namespace {

using Answer = std::tuple<std::string, std::string, bool, base::Error>;

Answer refused(base::Error err) { return {"", "", false, std::move(err)}; }

// The decision of one Join run; a value per call of Confirm.
class joinDecision {
 public:
  joinDecision(JoinHost& host, std::shared_ptr<JoinRun> run, const JoinEnrollmentConfig& config)
      : host_(host),
        run_(std::move(run)),
        local_(config.Confirm),
        now_(config.Now),
        observe_(config.observePresentation),
        maintenance_(config.maintenance) {}

  Answer decide(const cspjoinflow::OfferSummary& offer, const std::string& sas,
                const std::array<std::uint8_t, 32>& transcript) {
    SessionHostRuntime& runtime = host_.runtime();
    // 1. The decision time.
    base::WallTime at = now_ ? now_() : runtime.currentTime();

    // 2. A maintenance continuation caps the request.
    cspsupervisor::ConsentRequest request = run_->Request;
    bool continuation = false;
    if (maintenance_) {
      auto [continued, err] = constrainJoinRunRequest(*maintenance_, at, request);
      if (err) return refused(err);
      continuation = continued;
    }

    // 3-5. Proposal, grant digest and effective consent.
    auto proposal = joinAttachmentProposal(offer, request);
    if (!proposal) return refused(proposal.error());
    if (!base::crypto::ConstantTimeEqual(offer.EffectiveGrantDigest, run_->GrantDigest))
      return refused(ErrJoinGrantSubstitutionRejected);
    cspsupervisor::EffectiveConsent consent =
        joinEffectiveConsent(request, run_->GrantDigest, transcript);

    // 6. The decision context, ended on every way out of this step.
    auto decision =
        localJoinDecisionContext(run_->Context, at, offer.ExpiresAt, consent.AuthorizationExpiry);
    if (!decision) return refused(decision.error());
    struct cancelOnExit {
      base::CancelableContext& c;
      ~cancelOnExit() { c.cancel(); }
    } ends{*decision};

    // 7-8. The candidate and, when a further controller would join, the
    // cooperative admission.
    auto supervisor = runtime.supervisor();
    if (!supervisor) return refused(ErrRuntimeUnavailable);
    CooperativeCandidateOverview candidate = cooperativeCandidateOverview(
        &consent, supervisor->BootGeneration(), attachsupervisor::AttachmentID{}, *proposal);
    candidate.ControllerFingerprint = offer.AgentFingerprint;
    CooperativeAdmissionOverview overview = runtime.CooperativeAdmissionOverview();
    std::optional<CooperativeAdmissionPrompt> cooperative;
    if (overview.SecondControllerWarningRequired) {
      auto prepared = runtime.PrepareCooperativeAdmission(&consent, *proposal);
      if (!prepared) return refused(prepared.error());
      prepared->Candidate = cloneCooperativeCandidateOverview(candidate);
      cooperative = std::move(*prepared);
    }
    const int attached = static_cast<int>(overview.ActiveAttachments.size());

    // 9-10. The label and the selection.
    auto label =
        csplocalaccess::ConnectionLabel(base::ByteView(transcript.data(), transcript.size()));
    if (!label) return refused(label.error());
    std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> admission;
    std::optional<csplocalaccess::PresentationCard> card;
    {
      std::lock_guard lock(run_->mu);
      admission = run_->CustomerAdmission;
      card = run_->Card;
    }
    std::shared_ptr<LocalAccessSelection> selection;
    if (admission) {
      // Set before the admission is shared with the approval.
      admission->transcript = transcript;
      auto bound = newRuntimeLocalAccessSelection(*label, admission);
      if (!bound) {
        std::lock_guard lock(run_->mu);
        run_->RunError = bound.error();
        return refused(bound.error());
      }
      selection = std::move(*bound);
    } else if (host_.requireCustomerRuntime()) {
      return refused(cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
    } else {
      selection = NewLocalAccessSelection(*label);
    }

    // 11. The presentation notice.
    if (observe_) observe_(csplocalaccess::PresentationNotice{1, *label, card});

    Answer answer =
        continuation
            ? continueJoinRunMaintenance(*maintenance_, *decision, *selection,
                                         cooperative.has_value(), overview.ActiveAttachments.size(),
                                         consent.AuthorizationExpiry, *label)
            : askJoinConsent(*decision, local_, run_->Connection.get(), selection, card, offer, sas,
                             transcript, std::move(candidate), cooperative, attached);

    // 14. Not allowed: nothing published.
    if (std::get<3>(answer) || !std::get<2>(answer)) {
      (void)selection->finish(false);
      return answer;
    }

    // 15. Allowed: the session, the cooperative confirmation, then the
    // run's record, all at once.
    auto session = selection->finish(true);
    if (!session) return refused(session.error());
    if (cooperative) {
      if (base::Error err = runtime.ConfirmCooperativeAdmission(cooperative->Confirmation))
        return refused(err);
    }
    std::lock_guard lock(run_->mu);
    run_->Request = std::move(request);
    run_->Proposal = *proposal;
    run_->Consent = std::move(consent);
    run_->Session = std::move(*session);
    return answer;
  }

 private:
  JoinHost& host_;
  const std::shared_ptr<JoinRun> run_;
  const LocalJoinConsent local_;
  const std::function<base::WallTime()> now_;
  const std::function<void(const csplocalaccess::PresentationNotice&)> observe_;
  const std::shared_ptr<maintenanceJoinAdmission> maintenance_;
};

}  // namespace

cspjoinruntime::CompanionConsent joinRunDecision(JoinHost& host,
                                                 const std::shared_ptr<JoinRun>& run,
                                                 const JoinEnrollmentConfig& config) {
  auto decision = std::make_shared<joinDecision>(host, run, config);
  return [decision](const cspjoinflow::OfferSummary& offer, const std::string& sas,
                    const std::array<std::uint8_t, 32>& transcript) {
    return decision->decide(offer, sas, transcript);
  };
}

}  // namespace cspsessionhosts
