#include "companion/cspcompanionruntime/login_host_bindings.h"

#include <functional>
#include <memory>
#include <utility>

#include "companion/cspcompanionruntime/login_decision.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_channel_hooks.h"
#include "companion/csploginflow/manager.h"

namespace cspcompanionruntime {

namespace {

class loginHostBindings final : public LoginHostBindings {
 public:
  explicit loginHostBindings(LoginHostBindingsOptions options)
      : maintenance_(options.maintenance ? std::move(options.maintenance)
                                         : NoLoginHostMaintenance()),
        installation_(std::move(options.installation)) {}

  csploginruntime::LocalConsent consent(LoginApplicationHost& host,
                                        cspsessionhosts::LocalLoginConsent prompt,
                                        std::function<base::WallTime()> clock,
                                        const base::Context& ctx,
                                        std::shared_ptr<cspcarrier::Conn> connection) override {
    return [weak = host.weak_from_this(), prompt = std::move(prompt), clock = std::move(clock), ctx,
            connection = std::move(connection), maintenance = maintenance_](
               const csploginflow::OfferSummary& offer) -> std::pair<bool, base::Error> {
      auto host = weak.lock();
      if (!host) return {false, ErrLocalLoginConsentUnavailable};
      return decideLogin(*host, prompt, clock, ctx, connection.get(), *maintenance, offer);
    };
  }

  LoginHostHooks hooks(LoginApplicationHost& host) override {
    return loginHostChannelHooks(host, maintenance_, installation_);
  }

 private:
  const std::shared_ptr<LoginHostMaintenance> maintenance_;
  const std::shared_ptr<const cspcompanionrecords::InstallationGrantPreparation> installation_;
};

}  // namespace

std::shared_ptr<LoginHostBindings> NewLoginHostBindings() { return NewLoginHostBindings({}); }

std::shared_ptr<LoginHostBindings> NewLoginHostBindings(LoginHostBindingsOptions options) {
  return std::make_shared<loginHostBindings>(std::move(options));
}

}  // namespace cspcompanionruntime
