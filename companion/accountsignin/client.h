// The account client: the one object through which the companion signs the
// local user in to the account service in the system browser, keeps the
// signed-in account's tokens and DPoP key, restores a remembered sign-in,
// signs out, and lends validated tokens to every account request.
//
//   auto client = NewStageSessionClient("com.telvora.companion", {timeClient});
//   (*client)->LoginWithPersistence(ctx, open, /*remember=*/true);
//   auto lent = (*client)->validatedAccountTokens(ctx);   // refreshes when due
//   ... a request with lent->tokens.access and lent->key ...
//   if (!(*client)->ownerCurrent(lent->snapshot)) /* the account changed */;
//   (*client)->Close();
//
// States (CurrentAccountView): new (generation 0) -> signed out (a current
// signed-out confirmation) | signing in | signed in (credentials with a key,
// identity committed; possibly with a write pending) | renewal uncertain (the
// refresh fence is up: only a new sign-in leaves it) | undetermined (a failed
// sign-in, restore or sign-out) | closed (for good).
//
// Every sign-in, restore, sign-out and Close raises the account generation;
// anything learned under an older generation is refused with
// "Telvora account context changed".
//
// Lock order: refreshMu_, then runtimeMu_ or the owner lock, then the
// persistence store's locks; the account clock's lock is innermost. The owner
// lock is held around credential store calls, never while waiting on the
// browser, the network or the time source. Nothing takes refreshMu_ or
// runtimeMu_ while holding the owner lock.
//
// Protection on Linux: the boundary is the operating-system user. The DPoP
// private key and the tokens are kept only sealed by the protected record
// store (accountnative), never as plain files; copies in memory are wiped when
// dropped, and every secret-bearing type prints "[redacted]".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountnative/protected_store.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/account_state.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/dpop.h"
#include "companion/accountsignin/http_transport.h"
#include "companion/accountsignin/oidc.h"
#include "companion/cspregistryv2/public_time_client.h"

namespace accountsignin {

// The built-in account profile.
inline constexpr std::string_view kStageIssuer = "https://login.telvora.com/realms/telvora-stage";
inline constexpr std::string_view kStageClientID = "telvora-stage-link";
inline constexpr std::string_view kStageAudience = "telvora-account-api";
inline constexpr std::string_view kStageAPIOrigin = "https://api.telvora.com";
oidcProfile stageProfile();

// Tokens are refreshed when fewer than this many remain.
inline constexpr auto kRefreshMargin = std::chrono::seconds(30);

enum class AccountViewState : std::uint8_t {
  AccountViewNone = 0,
  AccountViewSignedOut = 1,
  AccountViewSignedIn = 2,
};

class Client;

// The confirmation that a client is signed out. Prints only
// "Telvora confirmed signed-out selection [redacted]".
struct SignedOutSelection {
  const Client* client = nullptr;
  std::uint64_t generation = 0;
  base::Context changed;
  base::CancelFunc invalidate;
};
void PrintTo(const SignedOutSelection&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const SignedOutSelection&);

// One context of the signed-in account as the account service lists it: its
// private context or a company it belongs to.
struct ContextChoice {
  std::string Kind;  // "private" or "company"
  std::string ID;    // private: the principal id; company: lower-case UUID text
  std::string Label;
  bool RegistryAvailable = false;
  std::uint64_t Revision = 0;
  friend bool operator==(const ContextChoice&, const ContextChoice&) = default;
};

// The user's choice of a context (the choice itself belongs to the context
// list); current while it is the client's selection of the current
// generation and account.
struct ContextSelection {
  const Client* client = nullptr;
  accountSnapshot snapshot;
  std::uint64_t generation = 0;  // the client's selection counter when made
  ContextChoice choice;
  base::Context changed;
  base::CancelFunc invalidate;
};

// What validatedAccountTokens lends. Prints only "Telvora account tokens [redacted]".
struct lentTokens {
  nativeTokens tokens;
  DPoPKey key;
  accountSnapshot snapshot;

  lentTokens() = default;
  lentTokens(const lentTokens&) = default;
  lentTokens(lentTokens&&) = default;
  lentTokens& operator=(const lentTokens&) = default;
  lentTokens& operator=(lentTokens&&) = default;
  ~lentTokens();  // overwrites the token texts
  // Puts `next` in place of the tokens, the replaced texts wiped.
  void replaceTokens(nativeTokens&& next);
};
void PrintTo(const lentTokens&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const lentTokens&);

// Shows a URL in the system browser.
using BrowserOpener = std::function<base::Error(const std::string& url)>;

// How a client is made: its profile, store, time source and HTTPS trust.
struct clientSettings {
  oidcProfile profile = stageProfile();
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<accountTimeSource> time;  // none: the device clock
  WallTimeFunc device;                      // none: the system's wall time
  HTTPSSettings https;                      // the account clock's time is installed
  // Wraps the HTTPS transport (a proxy, a recorder); none: used as it is.
  std::function<std::shared_ptr<HTTPTransport>(std::shared_ptr<HTTPTransport>)> wrapHTTPS;
};

class Client {
 public:
  // Errors: ErrServiceUnavailable for a missing store.
  static base::Result<std::shared_ptr<Client>> make(clientSettings settings);

  base::Error Login(const base::Context& ctx, const BrowserOpener& open);
  base::Error LoginWithPersistence(const base::Context& ctx, const BrowserOpener& open,
                                   bool remember);
  base::Error Logout() { return logoutCurrent(std::nullopt); }
  base::Error Restore() { return restoreFrom(base::Context::Background(), false, false); }
  base::Error RestoreIfUninitialized(const base::Context& ctx);
  base::Error RestoreSaved(const base::Context& ctx) { return restoreFrom(ctx, false, true); }
  base::Result<AccountViewState> CurrentAccountView(const base::Context& ctx);
  base::WallTime TimeForAccountChecks() { return clock_->now(); }
  // The lower and upper bound of the authenticated account time, when the
  // time source gives usable ones; else ErrTimeUnavailable.
  base::Result<accountTimeBounds> presentationBounds() { return clock_->bounds(); }
  base::Error Close();

  // For the account services of this package.
  base::Result<lentTokens> validatedAccountTokens(const base::Context& ctx);
  base::Error prepareTime(const base::Context& ctx) {
    return prepareAccountTime(clock_.get(), ctx);
  }
  base::Error logoutCurrent(const std::optional<accountSnapshot>& snapshot);
  bool ownerCurrent(const accountSnapshot& s) { return owner_.current(s.generation, s.identity); }
  // The owner lock (the account lock), for account checks that must not
  // interleave with a sign-out or a selection change.
  accountMutex& ownerLock() { return owner_.mu(); }
  accountSnapshot ownerSnapshot() { return owner_.snapshot(); }
  const oidcProfile& profile() const { return profile_; }
  // The HTTP client of account requests (through the account time transport).
  std::shared_ptr<HTTPTransport> httpTransport() const { return http_; }
  // The account clock, for requests that sample it themselves.
  std::shared_ptr<accountClock> accountClockShared() const { return clock_; }

  // The signed-out confirmation, under the owner lock.
  void confirmSignedOutLocked();
  bool signedOutCurrentLocked(const std::shared_ptr<SignedOutSelection>& selection);
  // The same, taking the owner lock; the client's present confirmation.
  bool signedOutCurrent(const std::shared_ptr<SignedOutSelection>& selection);
  std::shared_ptr<SignedOutSelection> signedOutSelection();

  // Makes `snapshot`'s selection the client's one, ending the one before.
  std::shared_ptr<ContextSelection> installSelection(const accountSnapshot& snapshot);
  // Whether `selection` is the client's, of the current selection counter and
  // of the current account generation and identity.
  bool selectionCurrentLocked(const std::shared_ptr<ContextSelection>& selection);
  // The client's selection and signed-out confirmation as they stand (either
  // may be ended or absent), for a caller holding the owner lock.
  std::shared_ptr<ContextSelection> selectedLocked() const { return selected_; }
  std::shared_ptr<SignedOutSelection> signedOutLocked() const { return signedOut_; }
  bool selectionCurrent(const std::shared_ptr<ContextSelection>& selection);

  // The steps of the context operations that run under the owner lock.
  // Starts a contexts fetch: raises the contexts counter and returns its new
  // value. ErrServiceUnavailable for a closed client.
  base::Result<std::uint64_t> beginContextsRequest();
  // Ends a fetch that started as number `request` under `snapshot`: unless the
  // snapshot is still current and no later fetch has begun,
  // ErrContextChanged; otherwise the current selection ends.
  base::Error finishContextsRequest(const accountSnapshot& snapshot, std::uint64_t request);
  // Makes `choice` the client's selection for a list fetched as number
  // `request` under `snapshot`, ending the one before. ErrContextChanged for
  // a list that is no longer current (nothing changes); then
  // ErrAuthenticationRejected when `choice` is none (nothing changes).
  base::Result<std::shared_ptr<ContextSelection>> selectListedContext(
      const accountSnapshot& snapshot, std::uint64_t request,
      const std::optional<ContextChoice>& choice);
  // The client's selection when it is current and its `changed` has not
  // ended, waiting for the owner lock no longer than `ctx` allows (its error
  // is returned); otherwise ErrContextChanged.
  base::Result<std::shared_ptr<ContextSelection>> currentSelection(const base::Context& ctx);

  ~Client();

 private:
  Client() = default;
  base::Error login(const base::Context& ctx, const BrowserOpener& open, bool remember);
  base::Error loginSteps(const base::Context& ctx, std::uint64_t generation,
                         const BrowserOpener& open, bool remember);
  base::Error restoreFrom(const base::Context& ctx, bool onlyIfUninitialized, bool saved);
  base::Error save(std::uint64_t generation, const nativeTokens& tokens, const DPoPKey& key,
                   bool keepOnFailure);
  base::Error fenceRefresh(const accountSnapshot& snapshot);
  base::Error retryPersistence();
  base::Result<lentTokens> currentTokens();
  base::Result<std::shared_ptr<oidcRuntime>> getRuntime(const base::Context& ctx);
  void clearAccountStateLocked();
  void cancelLoginLocked();

  oidcProfile profile_;
  std::shared_ptr<loginPersistenceStore> store_;
  std::shared_ptr<HTTPTransport> http_;
  WallTimeFunc now_;
  std::shared_ptr<accountClock> clock_;
  accountGeneration owner_;
  std::optional<storedCredentials> credentials_;   // owner lock
  std::optional<base::CancelFunc> loginCancel_;    // owner lock
  std::uint64_t contextsRequest_ = 0;              // owner lock
  std::uint64_t selectionGeneration_ = 0;          // owner lock
  std::shared_ptr<ContextSelection> selected_;     // owner lock
  std::shared_ptr<SignedOutSelection> signedOut_;  // owner lock
  bool closed_ = false;                            // owner lock
  std::mutex runtimeMu_;
  std::shared_ptr<oidcRuntime> runtime_;  // runtimeMu_
  std::mutex refreshMu_;
};

// The account clock's time of `client`; the zero time without a client.
base::WallTime TimeForAccountChecks(const std::shared_ptr<Client>& client);

// The client over `store` with the built-in profile and the system's roots;
// at most one time source. Errors: ErrServiceUnavailable.
base::Result<std::shared_ptr<Client>> NewStageClient(
    std::shared_ptr<CredentialStore> store,
    const std::vector<std::shared_ptr<cspregistryv2::PublicTimeClient>>& timeSources);

// A client for one window: session-start persistence over the protected
// record store for scope + "::" + issuer + "::" + client id, already
// confirmed signed out. Errors: ErrAuthenticationRejected for a scope that is
// not 1 to 128 printable ASCII characters; ErrServiceUnavailable.
base::Result<std::shared_ptr<Client>> NewStageSessionClient(
    std::string_view scope,
    const std::vector<std::shared_ptr<cspregistryv2::PublicTimeClient>>& timeSources);

// NewStageSessionClient's steps with the given settings (their store is
// replaced) and protected record store settings.
base::Result<std::shared_ptr<Client>> newSessionClient(std::string_view scope,
                                                       clientSettings settings,
                                                       accountnative::StoreSettings records);

}  // namespace accountsignin
