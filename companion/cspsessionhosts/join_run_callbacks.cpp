#include "companion/cspsessionhosts/join_run_callbacks.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/ct.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspsessionhosts/join_run_decision.h"
#include "companion/cspwire/join.h"

namespace cspsessionhosts {

namespace {

using Answer = std::tuple<std::string, std::string, bool, base::Error>;

Answer refused(base::Error err) { return {"", "", false, std::move(err)}; }

cspjoinruntime::CompanionIntentAuthenticator intentStep(JoinHost& host,
                                                        const std::shared_ptr<JoinRun>& run) {
  // The host outlives every run: closeRuntime waits for them.
  return [&host, run](base::ByteView intent, cspjoinflow::Time now) {
    return host.authenticateIntent()(run->Context, intent, now);
  };
}

cspjoinruntime::PresentationReceiver presentationStep(JoinHost& host,
                                                      const std::shared_ptr<JoinRun>& run) {
  return [&host, run](const cspjoinflow::OfferSummary&, const cspidentity::Binding& agent,
                      const csppresentation::Package& package) {
    {
      std::lock_guard lock(run->mu);
      run->Card.reset();
    }
    if (!host.verifyPresentation()) return;
    std::optional<csplocalaccess::PresentationCard> card =
        host.verifyPresentation()(agent, package);
    std::lock_guard lock(run->mu);
    run->Card = std::move(card);
  };
}

cspjoinruntime::PendingRuntimePolicyVerifier pendingPolicyStep(
    JoinHost& host, const std::shared_ptr<JoinRun>& run) {
  return [&host, run](const cspjoinflow::OfferSummary& offer, const cspidentity::Binding& agent,
                      base::ByteView intent,
                      const std::string& policy) -> base::Result<cspcustomeraccess::PendingPolicy> {
    if (!host.verifyCustomerRuntime())
      return base::Fail(cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
    auto admission = host.verifyCustomerRuntime()(run->Context, offer, agent, intent, policy);
    std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> verified =
        admission ? *admission : nullptr;
    {
      std::lock_guard lock(run->mu);
      run->CustomerAdmission = verified;
    }
    // The verifier's own reasons stay here: the peer learns only that no
    // authority admitted its policy.
    if (!verified) return base::Fail(cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
    return verified->pendingPolicy();
  };
}

class joinRunCallbacks final : public JoinRunCallbacks {
 public:
  JoinRunHooks forRun(JoinHost& host, const std::shared_ptr<JoinRun>& run,
                      const JoinEnrollmentConfig& config) override {
    JoinRunHooks hooks;
    hooks.AuthenticateIntent = intentStep(host, run);
    hooks.ReceivePresentation = presentationStep(host, run);
    hooks.VerifyPendingRuntimePolicy = pendingPolicyStep(host, run);
    hooks.Confirm = joinRunDecision(host, run, config);
    return hooks;
  }

  JoinReconciliationHooks forReconciliation(JoinHost& host, const std::shared_ptr<JoinRun>& run,
                                            const JoinEnrollmentConfig& config) override {
    JoinReconciliationHooks hooks;
    hooks.AuthenticateIntent = intentStep(host, run);
    hooks.Confirm = [run, local = config.Confirm](const cspjoinflow::OfferSummary& offer,
                                                  const std::string& sas,
                                                  const std::array<std::uint8_t, 32>& transcript) {
      if (offer.Mode != cspwire::kJoinModeReconcilePrepared ||
          !base::crypto::ConstantTimeEqual(offer.EffectiveGrantDigest, run->GrantDigest))
        return refused(ErrReconciliationModeRejected);
      JoinConsentPrompt prompt;
      prompt.Offer = offer;
      prompt.SAS = sas;
      prompt.Transcript = transcript;
      prompt.Reconciliation = true;
      return invokeLocalJoinConsent(run->Context, local, prompt);
    };
    return hooks;
  }
};

}  // namespace

std::shared_ptr<JoinRunCallbacks> NewJoinRunCallbacks() {
  return std::make_shared<joinRunCallbacks>();
}

}  // namespace cspsessionhosts
