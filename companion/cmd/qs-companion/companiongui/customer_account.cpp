// The account panel's record: views, refresh, context choice and restore.
#include "companion/cmd/qs-companion/companiongui/customer_account.h"

#include <charconv>

#include "base/context.h"
#include "companion/accountnative/errors.h"
#include "companion/accountnative/protected_store.h"
#include "companion/accountsignin/credentials.h"
#include "companion/cmd/qs-companion/commandbase/packaged_registry_time.h"
#include "companion/cmd/qs-companion/companiongui/account_context_preference.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"

namespace companiongui {
namespace {

using accountnative::ErrContextChanged;
using accountnative::ErrServiceUnavailable;

customerAccountView FixedView(std::string_view status) {
  customerAccountView v;
  v.Status = std::string(status);
  return v;
}

// The index of a decimal text that prints back to exactly itself.
std::optional<std::size_t> CanonicalIndex(std::string_view text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

bool NoCredentials(const base::Error& err) {
  return base::Is(err, accountnative::ErrNoCredentialsStored);
}

}  // namespace

customerAccount::customerAccount(std::shared_ptr<customerAccountClient> client, std::string root,
                                 base::Random& random)
    : client_(std::move(client)), root_(std::move(root)), random_(random) {}

customerAccountView customerAccount::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

customerAccountView customerAccountViewOf(const customerAccount* account) {
  if (account == nullptr) return FixedView(kAccountCheckingStatus);
  return account->View();
}

void customerAccount::pending() {
  customerAccountView v = FixedView(kAccountPendingStatus);
  v.Busy = true;
  std::lock_guard lock(mu_);
  view_ = std::move(v);
}

void customerAccount::failed(const base::Error& err) {
  customerAccountView v = FixedView(kAccountFailedStatus);
  v.Error = customerAccountError(err);
  std::lock_guard lock(mu_);
  list_.reset();
  token_.clear();
  view_ = std::move(v);
}

base::Error customerAccount::restore(const base::Context& ctx, bool initial) {
  base::Error err = initial ? client_->RestoreIfUninitialized(ctx) : client_->Reload();
  if (err && !NoCredentials(err)) return err;
  return refresh(ctx);
}

base::Error customerAccount::restoreSaved(const base::Context& ctx) {
  base::Error err = client_->RestoreSaved(ctx);
  if (err && !NoCredentials(err)) return err;
  return refresh(ctx);
}

base::Error customerAccount::refresh(const base::Context& ctx) {
  auto state = client_->CurrentAccountView(ctx);
  if (!state) return state.error();
  if (*state == accountsignin::AccountViewState::AccountViewSignedOut) {
    auto captured = client_->CaptureConnectionSelection(ctx);
    if (!captured || captured->selection != nullptr || captured->signedOut == nullptr) {
      return ErrContextChanged;
    }
    customerAccountView v = FixedView(kAccountSignedOutStatus);
    v.SignedOut = true;
    std::lock_guard lock(mu_);
    list_.reset();
    token_.clear();
    view_ = std::move(v);
    return {};
  }
  if (*state != accountsignin::AccountViewState::AccountViewSignedIn) return ErrServiceUnavailable;

  auto list = client_->Contexts(ctx);
  if (!list) return list.error();
  auto saved = readCustomerContextPreference(root_, list->subject);
  if (!saved) return ErrServiceUnavailable;
  const accountsignin::ContextChoice* chosen = nullptr;
  if (*saved) {
    for (const auto& c : list->choices) {
      if (c.Kind == (*saved)->kind && c.ID == (*saved)->id) chosen = &c;
    }
  } else if (list->choices.size() == 2) {
    chosen = &list->choices[1];
  }
  if (chosen == nullptr && !list->choices.empty()) chosen = &list->choices[0];
  auto selection = client_->SelectContext(*list, chosen ? std::string_view(chosen->Kind) : "",
                                          chosen ? std::string_view(chosen->ID) : "");
  if (!selection) return selection.error();
  return selected(ctx, *list, *selection);
}

base::Error customerAccount::selectContext(const base::Context& ctx, std::string_view token,
                                           std::string_view index) {
  std::optional<customerContextList> list;
  std::string current;
  {
    std::lock_guard lock(mu_);
    list = list_;
    current = token_;
  }
  const auto position = CanonicalIndex(index);
  if (!position || token.empty() || token != current || !list ||
      *position >= list->choices.size()) {
    return ErrContextChanged;
  }
  const auto& choice = list->choices[*position];
  auto selection = client_->SelectContext(*list, choice.Kind, choice.ID);
  if (!selection) return selection.error();
  return selected(ctx, *list, *selection);
}

base::Error customerAccount::selected(
    const base::Context& ctx, const customerContextList& list,
    const std::shared_ptr<accountsignin::ContextSelection>& selection) {
  if (selection == nullptr) return ErrServiceUnavailable;
  const accountsignin::ContextChoice& chosen = selection->choice;
  if (writeCustomerContextPreference(root_, list.subject, chosen.Kind, chosen.ID, random_)) {
    return ErrServiceUnavailable;
  }
  const std::string token = randomToken(random_, 24);

  customerAccountView v = FixedView(kAccountSignedInStatus);
  v.SignedIn = true;
  v.Token = token;
  for (std::size_t i = 0; i < list.choices.size(); ++i) {
    const auto& c = list.choices[i];
    v.Choices.push_back(customerAccountChoice{
        std::to_string(i),
        std::to_string(i + 1) + " · " + (c.Kind == "private" ? "Privat" : c.Label),
        c.Kind == chosen.Kind && c.ID == chosen.ID});
  }
  auto profile = client_->DisplayProfileFor(ctx, selection);
  if (!client_->SelectionCurrent(selection)) return ErrContextChanged;
  if (!profile) {
    v.Error = std::string(kAccountProfileUnavailable);
  } else {
    v.Name = profile->Name;
    v.Company = profile->CompanyName;
  }
  std::lock_guard lock(mu_);
  list_ = list;
  token_ = token;
  view_ = std::move(v);
  return {};
}

std::string customerAccountError(const base::Error& err) {
  for (const base::Error& own :
       {ErrCustomerProtectedStore, ErrCustomerStore, ErrCustomerPreference}) {
    if (base::Is(err, own)) return std::string(own.OwnText());
  }
  if (base::Is(err, accountnative::ErrCredentialStoreLocked) ||
      base::Is(err, accountnative::ErrStoreLocked)) {
    return "Der geschützte System-Speicher ist gesperrt. Bitte im Betriebssystem entsperren und "
           "erneut prüfen.";
  }
  if (base::Is(err, accountnative::ErrCredentialStoreCancelled) ||
      base::Is(err, accountnative::ErrStoreCancelled) || base::Is(err, base::ErrCanceled)) {
    return "Der Kontovorgang wurde abgebrochen. Es wurde keine neue Verbindung freigegeben.";
  }
  if (base::Is(err, accountnative::ErrTimeUnavailable)) {
    return "Die geprüfte Serverzeit ist momentan nicht verfügbar. Bitte erneut versuchen.";
  }
  if (base::Is(err, accountsignin::ErrRenewalUncertain)) {
    return "Die gespeicherte Anmeldung konnte nicht sicher erneuert werden. Bitte erneut anmelden.";
  }
  return std::string(kAccountGenericError);
}

base::Result<std::shared_ptr<customerAccount>> newCustomerAccount(std::string_view root) {
  commandbase::EmbeddedRegistryTimeSource source;
  auto time = source.PackagedRegistryTimeClient(base::SystemWallClock().Now());
  if (!time) return base::Fail(ErrServiceUnavailable);
  auto client = accountsignin::NewStageSessionClient(kAccountApplicationName, {*time});
  if (!client) return base::Fail(client.error());
  return std::make_shared<customerAccount>(customerAccountClientFor(std::move(*client)),
                                           std::string(root));
}

}  // namespace companiongui
