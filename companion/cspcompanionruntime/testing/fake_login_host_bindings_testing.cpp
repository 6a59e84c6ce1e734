#include "testkit/fake_login_host_bindings.h"

#include <utility>

#include "companion/cspapplicationruntime/host.h"
#include "companion/cspcustomeraccess/local_session.h"

namespace testkit {

FakeLoginHostBindings::FakeLoginHostBindings() = default;

FakeLoginHostBindings::FakeLoginHostBindings(cspcustomeraccess::LocalSession session)
    : session_(std::make_unique<const cspcustomeraccess::LocalSession>(std::move(session))) {}

FakeLoginHostBindings::~FakeLoginHostBindings() = default;

std::shared_ptr<FakeLoginHostBindings> FakeLoginHostBindings::Counting(
    std::shared_ptr<cspcompanionruntime::LoginHostBindings> real) {
  auto fake = std::make_shared<FakeLoginHostBindings>();
  fake->real_ = std::move(real);
  return fake;
}

csploginruntime::LocalConsent FakeLoginHostBindings::consent(
    cspcompanionruntime::LoginApplicationHost& host, cspsessionhosts::LocalLoginConsent prompt,
    std::function<base::WallTime()> clock, const base::Context& ctx,
    std::shared_ptr<cspcarrier::Conn> connection) {
  consents_.fetch_add(1);
  if (!real_) {
    return [this](const csploginflow::OfferSummary&) {
      allowed_.fetch_add(1);
      return std::make_pair(true, base::Error());
    };
  }
  return [this,
          decide = real_->consent(host, std::move(prompt), std::move(clock), ctx,
                                  std::move(connection))](const csploginflow::OfferSummary& offer) {
    auto decision = decide(offer);
    if (decision.first) allowed_.fetch_add(1);
    if (decision.second) {
      std::lock_guard lock(mu_);
      errors_.push_back(decision.second);
    }
    return decision;
  };
}

cspcompanionruntime::LoginHostHooks FakeLoginHostBindings::hooks(
    cspcompanionruntime::LoginApplicationHost& host) {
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

int FakeLoginHostBindings::Consents() const { return consents_.load(); }
int FakeLoginHostBindings::Allowed() const { return allowed_.load(); }
std::vector<base::Error> FakeLoginHostBindings::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

}  // namespace testkit
