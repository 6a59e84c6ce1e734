// FakeLoginHostBindings: the Login host's bindings for tests (tests only).
//
// Made plain, every login is allowed without asking and counted; channels
// run with NoLocalAccess, or with a reader of a configured local session; no
// customer runtime, lease or receipt; NoActionPolicy. Made with Counting(),
// the real bindings (or the ones given) decide and serve the channels, and
// the fake only counts their decisions and keeps each refusal's error (the
// login runtime reports a refused consent by its own fixed text).
//
//   auto bindings = std::make_shared<testkit::FakeLoginHostBindings>();
//   auto host = TESTKIT_MUST(cspcompanionruntime::NewLoginApplicationHost(runtime, config,
//   bindings));
//   ... bindings->Allowed() == 1
//   auto real = testkit::FakeLoginHostBindings::Counting();
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"

namespace testkit {

class FakeLoginHostBindings final : public cspcompanionruntime::LoginHostBindings {
 public:
  FakeLoginHostBindings() = default;
  // Channels answer local access questions with `session`.
  explicit FakeLoginHostBindings(cspcustomeraccess::LocalSession session)
      : session_(std::move(session)) {}
  // Counts the decisions of `real`.
  static std::shared_ptr<FakeLoginHostBindings> Counting(
      std::shared_ptr<cspcompanionruntime::LoginHostBindings> real =
          cspcompanionruntime::NewLoginHostBindings()) {
    auto fake = std::make_shared<FakeLoginHostBindings>();
    fake->real_ = std::move(real);
    return fake;
  }

  csploginruntime::LocalConsent consent(cspcompanionruntime::LoginApplicationHost& host,
                                        cspsessionhosts::LocalLoginConsent prompt,
                                        std::function<base::WallTime()> clock,
                                        const base::Context& ctx,
                                        std::shared_ptr<cspcarrier::Conn> connection) override {
    consents_.fetch_add(1);
    if (!real_) {
      return [this](const csploginflow::OfferSummary&) {
        allowed_.fetch_add(1);
        return std::make_pair(true, base::Error());
      };
    }
    return [this, decide = real_->consent(host, std::move(prompt), std::move(clock), ctx,
                                          std::move(connection))](
               const csploginflow::OfferSummary& offer) {
      auto decision = decide(offer);
      if (decision.first) allowed_.fetch_add(1);
      if (decision.second) {
        std::lock_guard lock(mu_);
        errors_.push_back(decision.second);
      }
      return decision;
    };
  }

  cspcompanionruntime::LoginHostHooks hooks(
      cspcompanionruntime::LoginApplicationHost& host) override {
    if (real_) return real_->hooks(host);
    cspcompanionruntime::LoginHostHooks h;
    h.ActionPolicy = cspapplicationruntime::NoActionPolicy{};
    if (!session_) {
      h.LocalAccess = cspapplicationruntime::NoLocalAccess{};
      return h;
    }
    h.LocalAccess = cspapplicationruntime::LocalAccessCallback(
        [session = *session_](const base::Context&,
                              const attachsupervisor::CommittedApplicationBinding&)
            -> base::Result<cspcustomeraccess::LocalAccessReader> {
          return cspcustomeraccess::LocalAccessReader(
              [session]() -> base::Result<cspcustomeraccess::LocalSession> { return session; });
        });
    return h;
  }

  // How many consent callbacks were bound (one per run or Serve loop).
  int Consents() const { return consents_.load(); }
  // How many logins the consent callbacks allowed.
  int Allowed() const { return allowed_.load(); }
  // The errors of the decisions that refused with one, in order (Counting).
  std::vector<base::Error> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  const std::optional<cspcustomeraccess::LocalSession> session_;
  std::shared_ptr<cspcompanionruntime::LoginHostBindings> real_;
  std::atomic<int> consents_{0};
  std::atomic<int> allowed_{0};
  mutable std::mutex mu_;
  std::vector<base::Error> errors_;
};

}  // namespace testkit
