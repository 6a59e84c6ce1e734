// The account panel's record (`customerAccount`): one account client of the
// product window and the display view of its account state, plus the
// remembered context per account (account_context_preference.h).
//
// Views: "Kontostatus wird geprüft …" (no record yet), pending
// ("Kontovorgang läuft …", Busy), failed ("Kontostatus nicht bestätigt" with
// the mapped error text), signed out ("Nicht angemeldet") and signed in
// ("Angemeldet" with the choices, the choice token and the profile's name and
// company, or the profile error text). All texts are the window's own German
// texts, byte for byte.
//
// Concurrency: the record's lock guards only the context list, the choice
// token and the view, and is held only to copy or store them, never across a
// client call. The window runs at most one account operation at a time; View
// may be called from any thread at any time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/accountapi/connection_selection.h"
#include "companion/accountapi/display_profile.h"
#include "companion/accountsignin/client.h"

namespace companiongui {

inline constexpr std::string_view kAccountApplicationName = "com.telvora.companion";

inline constexpr std::string_view kAccountCheckingStatus = "Kontostatus wird geprüft …";
inline constexpr std::string_view kAccountPendingStatus = "Kontovorgang läuft …";
inline constexpr std::string_view kAccountFailedStatus = "Kontostatus nicht bestätigt";
inline constexpr std::string_view kAccountSignedOutStatus = "Nicht angemeldet";
inline constexpr std::string_view kAccountSignedInStatus = "Angemeldet";
inline constexpr std::string_view kAccountProfileUnavailable =
    "Die Profildaten sind momentan nicht abrufbar. Der Kontobereich wurde geprüft; diese Anzeige "
    "ist keine Fernzugriffsfreigabe.";
inline constexpr std::string_view kAccountGenericError =
    "Konto oder geschützte Kontoablage konnten nicht sicher geprüft werden. Bitte erneut prüfen "
    "oder regulär anmelden. Es wird nicht automatisch anonym fortgesetzt.";

struct customerAccountChoice {
  std::string Index;  // decimal 0-based position in the context list
  std::string Label;  // "<position+1> · Privat" or "<position+1> · <label>"
  bool Selected = false;
  friend bool operator==(const customerAccountChoice&, const customerAccountChoice&) = default;
};

// A plain value, copied out whole.
struct customerAccountView {
  std::string Status;
  std::string Name;
  std::string Company;
  std::string Error;
  std::string Token;
  bool SignedIn = false;
  bool SignedOut = false;
  bool Busy = false;
  bool Cancelable = false;  // never set here: the window derives it
  std::vector<customerAccountChoice> Choices;
  friend bool operator==(const customerAccountView&, const customerAccountView&) = default;
};

// A validated context list of the signed-in account as the panel keeps it:
// the subject it belongs to, its choices in service order, and the client's
// own list that a selection is made from.
struct customerContextList {
  std::string subject;
  std::vector<accountsignin::ContextChoice> choices;
  std::shared_ptr<const void> source;
};

// What the panel asks of the account client (accountsignin and accountapi);
// customerAccountClientFor gives the real one.
class customerAccountClient {
 public:
  virtual ~customerAccountClient() = default;
  virtual base::Result<accountsignin::AccountViewState> CurrentAccountView(
      const base::Context& ctx) = 0;
  virtual base::Result<accountapi::CapturedSelection> CaptureConnectionSelection(
      const base::Context& ctx) = 0;
  virtual base::Result<customerContextList> Contexts(const base::Context& ctx) = 0;
  // Refuses an empty or unlisted choice.
  virtual base::Result<std::shared_ptr<accountsignin::ContextSelection>> SelectContext(
      const customerContextList& list, std::string_view kind, std::string_view id) = 0;
  virtual base::Result<accountapi::DisplayProfile> DisplayProfileFor(
      const base::Context& ctx,
      const std::shared_ptr<accountsignin::ContextSelection>& selection) = 0;
  virtual bool SelectionCurrent(
      const std::shared_ptr<accountsignin::ContextSelection>& selection) = 0;
  virtual base::Error Login(const base::Context& ctx, const accountsignin::BrowserOpener& open,
                            bool remember) = 0;
  virtual base::Error Logout() = 0;
  virtual base::Error RestoreIfUninitialized(const base::Context& ctx) = 0;
  // Reloads the stored credentials under a background context of its own.
  virtual base::Error Reload() = 0;
  virtual base::Error RestoreSaved(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
  // The client itself, for the local account target; null for other clients.
  virtual std::shared_ptr<accountsignin::Client> accountClient() = 0;
};

// The panel's operations over `client`.
std::shared_ptr<customerAccountClient> customerAccountClientFor(
    std::shared_ptr<accountsignin::Client> client);

class customerAccount {
 public:
  // `root` is the portable package root (the preference files live below
  // it); `random` must outlive the record.
  customerAccount(std::shared_ptr<customerAccountClient> client, std::string root,
                  base::Random& random = base::SystemRandom());

  // A copy of the view; its choices are the copy's own.
  customerAccountView View() const;
  // The pending view (list and token kept).
  void pending();
  // The failed view for `err`; list and token dropped.
  void failed(const base::Error& err);

  // Restores the stored sign-in (only when not yet initialised with
  // `initial`, else reloading it under a background context), then refreshes.
  // "no Telvora account credentials stored" is not a failure.
  base::Error restore(const base::Context& ctx, bool initial);
  // Restores the remembered sign-in, then refreshes.
  base::Error restoreSaved(const base::Context& ctx);
  // Reads the account state and, signed in, selects the context (the saved
  // one when listed; without a saved one the second of exactly two; else the
  // first) and shows it. Errors: the client's unchanged; "Telvora account
  // service unavailable" for an unreadable preference and for any other
  // answer; "Telvora account context changed" for a signed-out answer the
  // selection does not confirm.
  base::Error refresh(const base::Context& ctx);
  // The window's choice: `index` must print back to itself as a decimal and
  // lie in the current list, `token` must be the current token. Errors:
  // "Telvora account context changed" for a failed condition; then as
  // selected.
  base::Error selectContext(const base::Context& ctx, std::string_view token,
                            std::string_view index);
  // Saves the selection as the subject's preference, draws a new token and
  // stores the signed-in view. Errors: "Telvora account service unavailable"
  // (preference, token); "Telvora account context changed" when the
  // selection stopped being current (the view is then left as it was).
  base::Error selected(const base::Context& ctx, const customerContextList& list,
                       const std::shared_ptr<accountsignin::ContextSelection>& selection);

  customerAccountClient& client() const { return *client_; }
  std::shared_ptr<customerAccountClient> clientShared() const { return client_; }
  const std::string& root() const { return root_; }

 private:
  const std::shared_ptr<customerAccountClient> client_;
  const std::string root_;
  base::Random& random_;
  mutable std::mutex mu_;
  std::optional<customerContextList> list_;
  std::string token_;
  customerAccountView view_;
};

// The view of `account`, or the "Kontostatus wird geprüft …" view without one.
customerAccountView customerAccountViewOf(const customerAccount* account);

// The German text shown for `err`.
std::string customerAccountError(const base::Error& err);

// A record over a new session client of this window ("com.telvora.companion",
// the packaged registry's time client). Errors: "Telvora account service
// unavailable" without a time client; NewStageSessionClient's unchanged.
base::Result<std::shared_ptr<customerAccount>> newCustomerAccount(std::string_view root);

}  // namespace companiongui
