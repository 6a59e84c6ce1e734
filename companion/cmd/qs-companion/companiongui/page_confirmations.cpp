// The page's Join and Login confirmations of the product GUI session: each
// confirmation publishes a request with a fresh token, waits until the page
// answers it (or the session, or the caller's or attempt's context, ends),
// checks the answer against the prompt, records the local access choice and
// answers the Join or Login host. The page handlers deliver the answers
// (page_confirmation_forms.cpp).
#include <tuple>

#include "base/random.h"
#include "companion/cmd/qs-companion/commandbase/at_end.h"
#include "companion/cmd/qs-companion/companiongui/page_confirmation_checks.h"
#include "companion/cmd/qs-companion/companiongui/page_confirmation_requests.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/companiongui/random_token.h"
#include "companion/cmd/qs-companion/productconsole/console_consent_prompts.h"
#include "companion/cspsessionhosts/local_access_selection.h"

namespace companiongui {

namespace {

constexpr std::size_t kDecisionTokenBytes = 32;
constexpr std::string_view kInteractiveMedia = "interactive";

using joinAnswer = std::tuple<std::string, std::string, bool, base::Error>;

joinAnswer refusedJoin(base::Error err) { return {"", "", false, std::move(err)}; }

bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string newDecisionToken() {
  // The system source aborts rather than hand out predictable bytes; an
  // empty token is refused all the same.
  return randomToken(base::SystemRandom(), kDecisionTokenBytes);
}

// Waits for the decision until `first` or `second` ends; that context's error
// then.
template <class T>
base::Result<T> awaitDecision(const base::OneSlot<T>& slot, const base::Context& first,
                              const base::Context& second) {
  base::CancelableContext both = base::WithCancel(second);
  base::ContextLink link = both.cancel.Link(first);
  base::Result<T> decision = slot.Take(both.ctx);
  link.Undo();
  both.cancel();
  if (decision) return decision;
  if (first.Done()) return base::Fail(first.Err());
  if (second.Done()) return base::Fail(second.Err());
  return decision;
}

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
    request->token = newDecisionToken();
    if (request->token.empty()) return refusedJoin(ErrJoinDecisionBinding);
    {
      std::lock_guard lock(self->mu_);
      self->join_ = request;
      self->login_.reset();
      self->status_ = kGUIJoinRequired;
    }
    const commandbase::atEnd withdraw{[&] { self->clearJoin(request); }};

    auto decision = awaitDecision(request->decision, self->ctx_, ctx);
    if (!decision) return refusedJoin(decision.error());
    const std::string_view wanted = prompt.Reconciliation ? "RECONCILE" : "JOIN";
    if (decision->action != wanted || decision->cooperative != prompt.Cooperative.has_value())
      return refusedJoin(ErrJoinConfirmationRejected);
    if (!prompt.Reconciliation &&
        (!prompt.Access ||
         prompt.Access->SelectWithReceipt(true, kInteractiveMedia, decision->receipt)))
      return refusedJoin(ErrJoinAccessSelection);
    return {"", std::string(productconsole::kDisplayedWithoutHumanComparison), true, {}};
  };
}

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
    request->token = newDecisionToken();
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
    auto decision = awaitDecision(request->decision, self->ctx_, login.ctx);
    attemptLink.Undo();
    login.cancel();
    if (!decision) return {false, decision.error()};
    if (!decision->allow || decision->cooperative != prompt.Cooperative.has_value())
      return {false, ErrLoginConfirmationRejected};
    if (!prompt.Access ||
        prompt.Access->SelectWithReceipt(true, kInteractiveMedia, decision->receipt))
      return {false, ErrLoginAccessSelection};
    self->setState(kGUISessionActive, "", self->copyTextValue());
    return {true, {}};
  };
}

bool productGUISession::submitJoin(std::string_view token, std::string_view action,
                                   bool cooperative, bool receipt) {
  std::lock_guard lock(mu_);
  if (!join_ || token.empty() || !sameToken(token, join_->token)) return false;
  if (!join_->decision.Offer(guiProductJoinDecision{std::string(action), cooperative, receipt}))
    return false;
  join_.reset();
  return true;
}

bool productGUISession::submitLogin(std::string_view token, bool cooperative, bool receipt) {
  std::lock_guard lock(mu_);
  if (!login_ || token.empty() || !sameToken(token, login_->token)) return false;
  if (!login_->decision.Offer(guiProductLoginDecision{true, cooperative, receipt})) return false;
  login_.reset();
  return true;
}

void productGUISession::clearJoin(const std::shared_ptr<guiProductJoinRequest>& request) {
  std::lock_guard lock(mu_);
  if (join_ == request) join_.reset();
}

void productGUISession::clearLogin(const std::shared_ptr<guiProductLoginRequest>& request) {
  std::lock_guard lock(mu_);
  if (login_ == request) login_.reset();
}

}  // namespace companiongui
