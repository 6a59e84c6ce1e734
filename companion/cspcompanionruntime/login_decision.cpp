#include "companion/cspcompanionruntime/login_decision.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspcompanionruntime/login_consent_prompt.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/login_host_boot_generation.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsessionhosts/continued_login.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/local_access_record.h"
#include "companion/cspsessionhosts/login_host_candidate.h"
#include "companion/cspsessionhosts/maintenance_continuation_confirmer.h"
#include "companion/cspsessionhosts/maintenance_continuation_error.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/linkapi/call.h"

namespace cspcompanionruntime {

namespace {

using Decision = std::pair<bool, base::Error>;

// One Login's decision over the host's state.
class loginDecision {
 public:
  loginDecision(LoginApplicationHost& host, const cspsessionhosts::LocalLoginConsent& prompt,
                const std::function<base::WallTime()>& clock, const base::Context& ctx,
                cspcarrier::Conn* connection, LoginHostMaintenance& maintenance)
      : host_(host),
        runtime_(host.runtime()),
        prompt_(prompt),
        clock_(clock),
        ctx_(ctx),
        connection_(connection),
        maintenance_(maintenance) {}

  Decision decide(const csploginflow::OfferSummary& offer) {
    auto supervisor = runtime_.supervisor();
    if (!prompt_ || !supervisor) return {false, ErrLocalLoginConsentUnavailable};
    auto candidate = host_.manager().AdmissionCandidate(offer.OfferID, now());
    if (!candidate) return {false, candidate.error()};
    auto projected = cspsessionhosts::authenticatedLoginCandidateOverview(
        loginHostBootGeneration(*supervisor), *candidate);
    if (!projected) return {false, projected.error()};
    const cspsessionhosts::CooperativeCandidateOverview& overview = projected->Overview;

    const auto cooperativeOverview = runtime_.CooperativeAdmissionOverview();
    const attachsupervisor::AttachmentID retired(offer.RetiredAttachmentID);
    std::optional<cspsessionhosts::CooperativeAdmissionPrompt> cooperative;
    if (cooperativeOverview.SecondControllerWarningRequired &&
        !cspsessionhosts::overviewContainsAttachment(
            cooperativeOverview, attachsupervisor::AttachmentID(offer.AttachmentID)) &&
        (retired.IsZero() ||
         !cspsessionhosts::overviewContainsAttachment(cooperativeOverview, retired))) {
      auto prepared =
          runtime_.PrepareCooperativeAdmission(&projected->Consent, projected->Proposal);
      if (!prepared) return {false, prepared.error()};
      prepared->Candidate = cspsessionhosts::cloneCooperativeCandidateOverview(overview);
      cooperative = std::move(*prepared);
    }

    cspsessionhosts::continuedLogin continued =
        maintenance_.continuedLoginAccess(now(), offer, overview);
    if (continued.error) return {false, continued.error};

    bool found = false;
    csplocalaccess::Session session;
    std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> customer;
    auto approval =
        runtime_.joinApprovals().consumeJoinApprovalWithCustomer(now(), offer, overview);
    if (approval.ok) {
      found = true;
      session = approval.session;
      customer = approval.customer;
    } else if (auto rekeyed = runtime_.localAccess().rekeyLocalAccess(now(), offer, overview);
               rekeyed.Ok) {
      found = true;
      session = std::move(rekeyed.Session);
      customer = std::move(rekeyed.Customer);
    }
    if (host_.requireCustomerRuntime() && !customer)
      return {false, cspcompanionrecords::ErrRuntimeAuthorityUnavailable};
    if (!found) session = continued.session;

    if (!cooperative && (found || continued.continued)) {
      // Approved without asking.
    } else if (continued.continued) {
      auto confirmer = std::dynamic_pointer_cast<cspsessionhosts::maintenanceContinuationConfirmer>(
          host_.caller());
      if (!confirmer) return {false, cspsessionhosts::ErrMaintenanceContinuationUnavailable};
      if (base::Error err = watchConnection()) return {false, err};
      auto allowed = confirmer->ConfirmMaintenanceContinuation(
          ctx_, session, cooperativeOverview.ActiveAttachments.size(),
          overview.AuthorizationExpiry);
      if (!allowed) return {false, allowed.error()};
      if (ctx_.Err()) return {false, ctx_.Err()};
      if (!*allowed) return {false, base::Error()};
    } else {
      auto asked = askLoginConsent(prompt_, ctx_, connection_, offer, overview, cooperativeOverview,
                                   cooperative, customer);
      if (!asked) return {false, asked.error()};
      if (!*asked) return {false, base::Error()};
      session = std::move(**asked);
    }

    if (cooperative) {
      if (base::Error err = runtime_.ConfirmCooperativeAdmission(cooperative->Confirmation))
        return {false, err};
    }
    std::vector<std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>> customers;
    if (customer) customers.push_back(customer);
    if (base::Error err =
            runtime_.localAccess().rememberLocalAccess(session, offer, overview, now(), customers))
      return {false, err};
    runtime_.localAccess().rememberLocalPresentation(approval.card, now(), offer, overview);
    return {true, base::Error()};
  }

 private:
  base::WallTime now() const { return clock_ ? clock_() : base::SystemWallClock().Now(); }

  base::Error watchConnection() const { return watchLoginConnection(ctx_, connection_); }

  LoginApplicationHost& host_;
  cspsessionhosts::SessionHostRuntime& runtime_;
  const cspsessionhosts::LocalLoginConsent& prompt_;
  const std::function<base::WallTime()>& clock_;
  const base::Context& ctx_;
  cspcarrier::Conn* const connection_;  // the run's, none for a Serve loop
  LoginHostMaintenance& maintenance_;
};

}  // namespace

std::pair<bool, base::Error> decideLogin(LoginApplicationHost& host,
                                         const cspsessionhosts::LocalLoginConsent& prompt,
                                         const std::function<base::WallTime()>& clock,
                                         const base::Context& ctx, cspcarrier::Conn* connection,
                                         LoginHostMaintenance& maintenance,
                                         const csploginflow::OfferSummary& offer) {
  return loginDecision(host, prompt, clock, ctx, connection, maintenance).decide(offer);
}

}  // namespace cspcompanionruntime
