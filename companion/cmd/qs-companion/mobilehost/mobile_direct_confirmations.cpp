// The consents of one direct run of the Mobile host: asked of the person at
// this computer, for the grant's window, on the standard error stream.
#include "companion/cmd/qs-companion/mobilehost/mobile_direct_invitations.h"

#include <iostream>
#include <memory>
#include <string>
#include <tuple>

#include "base/either_context.h"
#include "companion/cmd/qs-companion/productconsole/local_join_login_consent.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace mobilehost {

cspsessionhosts::MaintenanceConfirmationFactory mobileProductDirectConfirmationFactory(
    const MobileProductConnectionGuide& guide,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane, const base::Context& run,
    const mobileHostEnvironment& env) {
  (void)lane;
  return [guide, run, env](cspcompanionrecords::MaintenanceInstant authorizedAt,
                           cspcompanionrecords::MaintenanceInstant authorizedUntil)
             -> base::Result<cspsessionhosts::MaintenanceConfirmations> {
    auto copy = std::make_shared<MobileProductConnectionGuide>(guide);
    copy->authorizedAt = cspsessionhosts::maintenanceWallTime(authorizedAt);
    copy->expiresAt = cspsessionhosts::maintenanceWallTime(authorizedUntil);
    cspsessionhosts::MaintenanceConfirmations out;
    out.Join = [copy, env](const base::Context& ctx,
                           const cspsessionhosts::JoinConsentPrompt& prompt) {
      productconsole::ProductJoinConsent decision = productconsole::confirmProductJoinInteractive(
          ctx, nullptr, std::cerr, copy->authorizedAt, copy->expiresAt, prompt,
          copy->nativePackage);
      if (!decision.err && !decision.allow) env.print(kMobileDirectNotApprovedLine);
      return std::tuple<std::string, std::string, bool, base::Error>(
          decision.compared, decision.mechanism, decision.allow, decision.err);
    };
    out.Login = [copy, run](const base::Context& consentCtx,
                            const cspsessionhosts::LoginConsentPrompt& prompt) {
      const base::EitherContext asked(consentCtx, run);
      return productconsole::confirmProductLoginInteractive(asked.ctx(), nullptr, std::cerr,
                                                            copy->authorizedAt, copy->expiresAt,
                                                            prompt, copy->nativePackage);
    };
    return out;
  };
}

}  // namespace mobilehost
