// The page's Join confirmation of the product GUI session: it publishes a
// request with a fresh token, waits until the page answers it (or the
// session or the caller's context ends), checks the answer against the
// prompt, records the local access choice and answers the Join host. The
// page handlers deliver the answers (page_confirmation_forms.cpp); the Login
// confirmation is in page_login_confirmation.cpp.
#include <tuple>

#include "companion/cmd/qs-companion/commandbase/at_end.h"
#include "companion/cmd/qs-companion/companiongui/page_confirmation_checks.h"
#include "companion/cmd/qs-companion/companiongui/page_confirmation_requests.h"
#include "companion/cmd/qs-companion/companiongui/page_decision.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/productconsole/console_consent_prompts.h"
#include "companion/cspsessionhosts/local_access_selection.h"

namespace companiongui {

namespace {

using joinAnswer = std::tuple<std::string, std::string, bool, base::Error>;

joinAnswer refusedJoin(base::Error err) { return {"", "", false, std::move(err)}; }

}  // namespace

cspsessionhosts::LocalJoinConsent productGUISession::confirmJoin(
    cspcompanionrecords::MaintenanceInstant start, cspcompanionrecords::MaintenanceInstant end) {
  std::weak_ptr<productGUISession> weak = weak_from_this();
  return [weak, start, end](const base::Context& ctx,
                            const cspsessionhosts::JoinConsentPrompt& prompt) -> joinAnswer {
    auto self = weak.lock();
    if (!self) return refusedJoin(ErrJoinDecisionBinding);
    if (!pageJoinPromptMatches(start, end, prompt)) return refusedJoin(ErrJoinExceededPolicy);
    auto request = std::make_shared<guiProductJoinRequest>();
    request->prompt = prompt;
    request->token = newPageDecisionToken();
    if (request->token.empty()) return refusedJoin(ErrJoinDecisionBinding);
    {
      std::lock_guard lock(self->mu_);
      self->join_ = request;
      self->login_.reset();
      self->status_ = kGUIJoinRequired;
    }
    const commandbase::atEnd withdraw{[&] { self->clearJoin(request); }};

    auto decision = awaitPageDecision(request->decision, self->ctx_, ctx);
    if (!decision) return refusedJoin(decision.error());
    const std::string_view wanted = prompt.Reconciliation ? "RECONCILE" : "JOIN";
    if (decision->action != wanted || decision->cooperative != prompt.Cooperative.has_value())
      return refusedJoin(ErrJoinConfirmationRejected);
    if (!prompt.Reconciliation &&
        (!prompt.Access ||
         prompt.Access->SelectWithReceipt(true, kPageDecisionMedia, decision->receipt)))
      return refusedJoin(ErrJoinAccessSelection);
    return {"", std::string(productconsole::kDisplayedWithoutHumanComparison), true, {}};
  };
}

bool productGUISession::submitJoin(std::string_view token, std::string_view action,
                                   bool cooperative, bool receipt) {
  std::lock_guard lock(mu_);
  if (!join_ || token.empty() || !samePageDecisionToken(token, join_->token)) return false;
  if (!join_->decision.Offer(guiProductJoinDecision{std::string(action), cooperative, receipt}))
    return false;
  join_.reset();
  return true;
}

void productGUISession::clearJoin(const std::shared_ptr<guiProductJoinRequest>& request) {
  std::lock_guard lock(mu_);
  if (join_ == request) join_.reset();
}

}  // namespace companiongui
