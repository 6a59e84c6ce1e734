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
//
// Their bodies compile once, in the runtime's test support
// (companion/cspcompanionruntime/testing/fake_join_run_callbacks_testing.cpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/cspsessionhosts/join_run_callbacks.h"

namespace testkit {

class FakeJoinRunCallbacks final : public cspsessionhosts::JoinRunCallbacks {
 public:
  explicit FakeJoinRunCallbacks(csplocalaccess::Session session, bool allow = true,
                                std::optional<csplocalaccess::PresentationCard> card = std::nullopt);
  ~FakeJoinRunCallbacks() override;

  cspsessionhosts::JoinRunHooks forRun(
      cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
      const cspsessionhosts::JoinEnrollmentConfig& config) override;

  cspsessionhosts::JoinReconciliationHooks forReconciliation(
      cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
      const cspsessionhosts::JoinEnrollmentConfig& config) override;

  // How many local consents were asked.
  int Asked() const { return asked_.load(); }

 private:
  static cspjoinruntime::CompanionIntentAuthenticator authenticator(
      cspsessionhosts::JoinHost& host, std::shared_ptr<cspsessionhosts::JoinRun> run);

  cspjoinruntime::CompanionConsent confirm(std::shared_ptr<cspsessionhosts::JoinRun> run,
                                           cspsessionhosts::LocalJoinConsent local,
                                           bool reconciliation);

  const csplocalaccess::Session session_;
  const bool allow_;
  const std::optional<csplocalaccess::PresentationCard> card_;
  std::atomic<int> asked_{0};
};

class RecordingJoinRunCallbacks final : public cspsessionhosts::JoinRunCallbacks {
 public:
  using Answer = std::tuple<std::string, std::string, bool, base::Error>;

  explicit RecordingJoinRunCallbacks(std::shared_ptr<cspsessionhosts::JoinRunCallbacks> inner =
                                         cspsessionhosts::NewJoinRunCallbacks());
  ~RecordingJoinRunCallbacks() override;

  cspsessionhosts::JoinRunHooks forRun(
      cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
      const cspsessionhosts::JoinEnrollmentConfig& config) override;
  cspsessionhosts::JoinReconciliationHooks forReconciliation(
      cspsessionhosts::JoinHost& host, const std::shared_ptr<cspsessionhosts::JoinRun>& run,
      const cspsessionhosts::JoinEnrollmentConfig& config) override;

  // Every consent answer so far, oldest first.
  std::vector<Answer> Answers() const;

 private:
  cspjoinruntime::CompanionConsent record(cspjoinruntime::CompanionConsent confirm);

  const std::shared_ptr<cspsessionhosts::JoinRunCallbacks> inner_;
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
};

}  // namespace testkit
