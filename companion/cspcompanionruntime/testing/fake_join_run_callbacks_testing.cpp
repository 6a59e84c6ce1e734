#include "testkit/fake_join_run_callbacks.h"

#include <utility>

#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspwire/join.h"

namespace testkit {

FakeJoinRunCallbacks::FakeJoinRunCallbacks(csplocalaccess::Session session, bool allow,
                                           std::optional<csplocalaccess::PresentationCard> card)
    : session_(std::move(session)), allow_(allow), card_(std::move(card)) {}

FakeJoinRunCallbacks::~FakeJoinRunCallbacks() = default;

cspsessionhosts::JoinRunHooks FakeJoinRunCallbacks::forRun(
    cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
    const cspsessionhosts::JoinEnrollmentConfig& config) {
  cspsessionhosts::JoinRunHooks hooks;
  hooks.AuthenticateIntent = authenticator(host, run);
  hooks.VerifyPendingRuntimePolicy =
      [](const cspjoinflow::OfferSummary&, const cspidentity::Binding&, base::ByteView,
         const std::string&) -> base::Result<cspcustomeraccess::PendingPolicy> {
    return base::Fail(cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
  };
  hooks.Confirm = confirm(run, config.Confirm, false);
  return hooks;
}

cspsessionhosts::JoinReconciliationHooks FakeJoinRunCallbacks::forReconciliation(
    cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
    const cspsessionhosts::JoinEnrollmentConfig& config) {
  return {authenticator(host, run), confirm(run, config.Confirm, true)};
}

cspjoinruntime::CompanionIntentAuthenticator FakeJoinRunCallbacks::authenticator(
    cspsessionhosts::JoinHost& host, std::shared_ptr<cspsessionhosts::JoinRun> run) {
  return [&host, run](base::ByteView intent, cspjoinflow::Time now) {
    return host.authenticateIntent()(run->Context, intent, now);
  };
}

cspjoinruntime::CompanionConsent FakeJoinRunCallbacks::confirm(
    std::shared_ptr<cspsessionhosts::JoinRun> run, cspsessionhosts::LocalJoinConsent local,
    bool reconciliation) {
  return [this, run, local, reconciliation](const cspjoinflow::OfferSummary& offer,
                                            const std::string& sas,
                                            const std::array<std::uint8_t, 32>& transcript)
             -> std::tuple<std::string, std::string, bool, base::Error> {
    asked_.fetch_add(1);
    if (reconciliation && (offer.Mode != cspwire::kJoinModeReconcilePrepared ||
                           offer.EffectiveGrantDigest != run->GrantDigest))
      return {"", "", false, cspsessionhosts::ErrReconciliationModeRejected};
    cspsessionhosts::JoinConsentPrompt prompt;
    prompt.Offer = offer;
    prompt.SAS = sas;
    prompt.Transcript = transcript;
    prompt.Reconciliation = reconciliation;
    auto answer = cspsessionhosts::invokeLocalJoinConsent(run->Context, local, prompt);
    if (!allow_) return {"", "", false, base::Error()};
    if (std::get<3>(answer) || !std::get<2>(answer)) return answer;
    if (reconciliation) return answer;
    auto proposal = cspsessionhosts::joinAttachmentProposal(offer, run->Request);
    if (!proposal) return {"", "", false, proposal.error()};
    std::lock_guard lock(run->mu);
    run->Proposal = *proposal;
    run->Consent =
        cspsessionhosts::joinEffectiveConsent(run->Request, run->GrantDigest, transcript);
    run->Session = session_;
    if (card_) run->Card = card_->Clone();
    return answer;
  };
}

RecordingJoinRunCallbacks::RecordingJoinRunCallbacks(
    std::shared_ptr<cspsessionhosts::JoinRunCallbacks> inner)
    : inner_(std::move(inner)) {}

RecordingJoinRunCallbacks::~RecordingJoinRunCallbacks() = default;

cspsessionhosts::JoinRunHooks RecordingJoinRunCallbacks::forRun(
    cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
    const cspsessionhosts::JoinEnrollmentConfig& config) {
  auto hooks = inner_->forRun(host, run, config);
  hooks.Confirm = record(std::move(hooks.Confirm));
  return hooks;
}

cspsessionhosts::JoinReconciliationHooks RecordingJoinRunCallbacks::forReconciliation(
    cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
    const cspsessionhosts::JoinEnrollmentConfig& config) {
  auto hooks = inner_->forReconciliation(host, run, config);
  hooks.Confirm = record(std::move(hooks.Confirm));
  return hooks;
}

std::vector<RecordingJoinRunCallbacks::Answer> RecordingJoinRunCallbacks::Answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

cspjoinruntime::CompanionConsent RecordingJoinRunCallbacks::record(
    cspjoinruntime::CompanionConsent confirm) {
  return [this, confirm = std::move(confirm)](const cspjoinflow::OfferSummary& offer,
                                              const std::string& sas,
                                              const std::array<std::uint8_t, 32>& transcript) {
    Answer answer = confirm(offer, sas, transcript);
    std::lock_guard lock(mu_);
    answers_.push_back(answer);
    return answer;
  };
}

}  // namespace testkit
