// The page's Login confirmation of the product GUI session: it publishes a
// request with a fresh token, waits until the page answers it (or the
// session, the Login's or the attempt's context ends), checks the answer
// against the prompt, records the local access choice and answers the Login
// host. The page handlers deliver the answers (page_confirmation_forms.cpp).
#include <tuple>

#include "companion/cmd/qs-companion/commandbase/at_end.h"
#include "companion/cmd/qs-companion/companiongui/page_confirmation_checks.h"
#include "companion/cmd/qs-companion/companiongui/page_confirmation_requests.h"
#include "companion/cmd/qs-companion/companiongui/page_decision.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cspsessionhosts/local_access_selection.h"

namespace companiongui {

cspsessionhosts::LocalLoginConsent productGUISession::confirmLogin(
    cspcompanionrecords::MaintenanceInstant start, cspcompanionrecords::MaintenanceInstant end,
    base::Context attempt) {
  std::weak_ptr<productGUISession> weak = weak_from_this();
  return [weak, start, end, attempt](
             const base::Context& consentCtx,
             const cspsessionhosts::LoginConsentPrompt& prompt) -> std::tuple<bool, base::Error> {
    auto self = weak.lock();
    if (!self) return {false, ErrLoginDecisionBinding};
    if (!pageLoginPromptMatches(start, end, prompt)) return {false, ErrLoginExceededPolicy};
    auto request = std::make_shared<guiProductLoginRequest>();
    request->prompt = prompt;
    request->token = newPageDecisionToken();
    if (request->token.empty()) return {false, ErrLoginDecisionBinding};
    {
      std::lock_guard lock(self->mu_);
      self->join_.reset();
      self->login_ = request;
      self->status_ = kGUILoginRequired;
    }
    const commandbase::atEnd withdraw{[&] { self->clearLogin(request); }};

    // The attempt's end and the Login's (its controller gone) both withdraw
    // the request.
    base::CancelableContext login = base::WithCancel(consentCtx);
    base::ContextLink attemptLink = login.cancel.Link(attempt);
    auto decision = awaitPageDecision(request->decision, self->ctx_, login.ctx);
    attemptLink.Undo();
    login.cancel();
    if (!decision) return {false, decision.error()};
    if (!decision->allow || decision->cooperative != prompt.Cooperative.has_value())
      return {false, ErrLoginConfirmationRejected};
    if (!prompt.Access ||
        prompt.Access->SelectWithReceipt(true, kPageDecisionMedia, decision->receipt))
      return {false, ErrLoginAccessSelection};
    self->setState(kGUISessionActive, "", self->copyTextValue());
    return {true, {}};
  };
}

bool productGUISession::submitLogin(std::string_view token, bool cooperative, bool receipt) {
  std::lock_guard lock(mu_);
  if (!login_ || token.empty() || !samePageDecisionToken(token, login_->token)) return false;
  if (!login_->decision.Offer(guiProductLoginDecision{true, cooperative, receipt})) return false;
  login_.reset();
  return true;
}

void productGUISession::clearLogin(const std::shared_ptr<guiProductLoginRequest>& request) {
  std::lock_guard lock(mu_);
  if (login_ == request) login_.reset();
}

}  // namespace companiongui
