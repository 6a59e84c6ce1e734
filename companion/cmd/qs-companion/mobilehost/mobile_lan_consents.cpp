// The Mobile LAN listener's local consents, asked on standard error.
#include "companion/cmd/qs-companion/mobilehost/mobile_lan_consents.h"

#include <iostream>
#include <tuple>
#include <utility>

#include "base/either_context.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/local_join_login_consent.h"

namespace mobilehost {

cspsessionhosts::LocalJoinConsent mobileLANJoinConsent(
    base::WallTime windowStart, base::WallTime windowEnd,
    const nativepackage::VerifiedProductNativePackage& package) {
  return [windowStart, windowEnd, package](const base::Context& promptCtx,
                                           const cspsessionhosts::JoinConsentPrompt& prompt) {
    productconsole::ProductJoinConsent decision = productconsole::confirmProductJoinInteractive(
        promptCtx, nullptr, std::cerr, windowStart, windowEnd, prompt, package);
    return std::tuple{decision.compared, decision.mechanism, decision.allow, decision.err};
  };
}

cspsessionhosts::LocalLoginConsent mobileLANLoginConsent(
    base::Context listenerCtx, base::WallTime windowStart, base::WallTime windowEnd,
    const nativepackage::VerifiedProductNativePackage& package) {
  return [loginCtx = std::move(listenerCtx), windowStart, windowEnd, package](
             const base::Context& consentCtx, const cspsessionhosts::LoginConsentPrompt& prompt) {
    const base::EitherContext asked(consentCtx, loginCtx);
    return productconsole::confirmProductLoginInteractive(asked.ctx(), nullptr, std::cerr,
                                                          windowStart, windowEnd, prompt, package);
  };
}

}  // namespace mobilehost
