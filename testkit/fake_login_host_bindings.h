// FakeLoginHostBindings: the Login host's bindings for tests (tests only).
// Every login is allowed without asking and counted; channels run with
// NoLocalAccess, or with a reader of a configured local session; no customer
// runtime, lease or receipt; NoActionPolicy.
//
//   auto bindings = std::make_shared<testkit::FakeLoginHostBindings>();
//   auto host = TESTKIT_MUST(cspcompanionruntime::NewLoginApplicationHost(runtime, config, bindings));
//   ... bindings->Allowed() == 1
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "companion/cspcompanionruntime/login_host.h"

namespace testkit {

class FakeLoginHostBindings final : public cspcompanionruntime::LoginHostBindings {
 public:
  FakeLoginHostBindings() = default;
  // Channels answer local access questions with `session`.
  explicit FakeLoginHostBindings(cspcustomeraccess::LocalSession session)
      : session_(std::move(session)) {}

  csploginruntime::LocalConsent consent(cspcompanionruntime::LoginApplicationHost&,
                                        cspcompanionruntime::LocalLoginConsent,
                                        std::function<base::WallTime()>,
                                        const base::Context&) override {
    consents_.fetch_add(1);
    return [this](const csploginflow::OfferSummary&) {
      allowed_.fetch_add(1);
      return std::make_pair(true, base::Error());
    };
  }

  cspcompanionruntime::LoginHostHooks hooks(cspcompanionruntime::LoginApplicationHost&) override {
    cspcompanionruntime::LoginHostHooks h;
    h.ActionPolicy = cspapplicationruntime::NoActionPolicy{};
    if (!session_) {
      h.LocalAccess = cspapplicationruntime::NoLocalAccess{};
      return h;
    }
    h.LocalAccess = cspapplicationruntime::LocalAccessCallback(
        [session = *session_](const base::Context&, const attachsupervisor::CommittedApplicationBinding&)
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

 private:
  const std::optional<cspcustomeraccess::LocalSession> session_;
  std::atomic<int> consents_{0};
  std::atomic<int> allowed_{0};
};

}  // namespace testkit
