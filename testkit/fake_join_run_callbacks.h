// FakeJoinRunCallbacks: the Join host's run callbacks for tests (tests
// only). The host's own intent authenticator as is, no presentation, a
// pending customer policy refused, a reconciliation consent that refuses an
// offer of another mode or grant before any prompt, and a local consent that
// asks the run's Confirm through invokeLocalJoinConsent (on the join context)
// and allows when it allows and the fake was made allowing, publishing the
// run's proposal, effective consent (built by the host's own helpers) and a
// configured session, with a configured presentation card as the run's
// verified one (none unless given).
//
//   auto callbacks = std::make_shared<testkit::FakeJoinRunCallbacks>(session);
//   auto host = TESTKIT_MUST(cspsessionhosts::NewJoinHost(runtime, config, callbacks));
//
// RecordingJoinRunCallbacks: other callbacks (the host's own by default)
// whose consent answers are kept, since the join runtime only tells its
// peer that a consent failed, never why.
//
//   auto recorded = std::make_shared<testkit::RecordingJoinRunCallbacks>();
//   ... a run ...
//   recorded->Answers().back()  // (compared text, mechanism, allowed, error)
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspsessionhosts/join_run_callbacks.h"
#include "companion/cspwire/join.h"

namespace testkit {

class FakeJoinRunCallbacks final : public cspsessionhosts::JoinRunCallbacks {
 public:
  explicit FakeJoinRunCallbacks(csplocalaccess::Session session, bool allow = true,
                                std::optional<csplocalaccess::PresentationCard> card = std::nullopt)
      : session_(std::move(session)), allow_(allow), card_(std::move(card)) {}

  cspsessionhosts::JoinRunHooks forRun(
      cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
      const cspsessionhosts::JoinEnrollmentConfig& config) override {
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

  cspsessionhosts::JoinReconciliationHooks forReconciliation(
      cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
      const cspsessionhosts::JoinEnrollmentConfig& config) override {
    return {authenticator(host, run), confirm(run, config.Confirm, true)};
  }

  // How many local consents were asked.
  int Asked() const { return asked_.load(); }

 private:
  static cspjoinruntime::CompanionIntentAuthenticator authenticator(
      cspsessionhosts::JoinHost& host, std::shared_ptr<cspsessionhosts::JoinRun> run) {
    return [&host, run](base::ByteView intent, cspjoinflow::Time now) {
      return host.authenticateIntent()(run->Context, intent, now);
    };
  }

  cspjoinruntime::CompanionConsent confirm(std::shared_ptr<cspsessionhosts::JoinRun> run,
                                           cspsessionhosts::LocalJoinConsent local,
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

  const csplocalaccess::Session session_;
  const bool allow_;
  const std::optional<csplocalaccess::PresentationCard> card_;
  std::atomic<int> asked_{0};
};

class RecordingJoinRunCallbacks final : public cspsessionhosts::JoinRunCallbacks {
 public:
  using Answer = std::tuple<std::string, std::string, bool, base::Error>;

  explicit RecordingJoinRunCallbacks(std::shared_ptr<cspsessionhosts::JoinRunCallbacks> inner =
                                         cspsessionhosts::NewJoinRunCallbacks())
      : inner_(std::move(inner)) {}

  cspsessionhosts::JoinRunHooks forRun(
      cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
      const cspsessionhosts::JoinEnrollmentConfig& config) override {
    auto hooks = inner_->forRun(host, run, config);
    hooks.Confirm = record(std::move(hooks.Confirm));
    return hooks;
  }
  cspsessionhosts::JoinReconciliationHooks forReconciliation(
      cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
      const cspsessionhosts::JoinEnrollmentConfig& config) override {
    auto hooks = inner_->forReconciliation(host, run, config);
    hooks.Confirm = record(std::move(hooks.Confirm));
    return hooks;
  }

  // Every consent answer so far, oldest first.
  std::vector<Answer> Answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  cspjoinruntime::CompanionConsent record(cspjoinruntime::CompanionConsent confirm) {
    return [this, confirm = std::move(confirm)](const cspjoinflow::OfferSummary& offer,
                                                const std::string& sas,
                                                const std::array<std::uint8_t, 32>& transcript) {
      Answer answer = confirm(offer, sas, transcript);
      std::lock_guard lock(mu_);
      answers_.push_back(answer);
      return answer;
    };
  }

  const std::shared_ptr<cspsessionhosts::JoinRunCallbacks> inner_;
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
};

}  // namespace testkit
