#include "companion/accountsignin/client.h"

#include <limits>

#include "base/clock.h"
#include "companion/accountsignin/loopback.h"
#include "companion/accountsignin/phase_timings.h"
#include "companion/accountsignin/registry_time_source.h"

namespace accountsignin {
namespace {

std::int64_t UnixSeconds(base::WallTime t) {
  auto ms = t.UnixMillis();
  return ms ? *ms / 1000 : 0;
}

// Cancels the context of a sign-in, a restore's currency check and the like
// when the scope ends.
struct onExit {
  std::function<void()> fn;
  ~onExit() {
    if (fn) fn();
  }
};

bool validScope(std::string_view scope) {
  if (scope.empty() || scope.size() > 128) return false;
  for (unsigned char c : scope)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

oidcProfile stageProfile() {
  return {std::string(kStageIssuer), std::string(kStageClientID), std::string(kStageAudience),
          std::string(kStageAPIOrigin)};
}

void PrintTo(const SignedOutSelection&, std::ostream* os) {
  *os << "Telvora confirmed signed-out selection [redacted]";
}
std::ostream& operator<<(std::ostream& os, const SignedOutSelection& s) {
  PrintTo(s, &os);
  return os;
}

namespace {
void WipeTokens(nativeTokens& t) {
  for (std::string* s : {&t.access, &t.refresh, &t.id, &t.loginNonce}) wipeText(*s);
}
}  // namespace

lentTokens::~lentTokens() { WipeTokens(tokens); }

void lentTokens::replaceTokens(nativeTokens&& next) {
  // The old buffers move into `next` below; wiped first, they carry nothing.
  WipeTokens(tokens);
  tokens = std::move(next);
  WipeTokens(next);
}

void PrintTo(const lentTokens&, std::ostream* os) { *os << "Telvora account tokens [redacted]"; }
std::ostream& operator<<(std::ostream& os, const lentTokens& t) {
  PrintTo(t, &os);
  return os;
}

base::WallTime TimeForAccountChecks(const std::shared_ptr<Client>& client) {
  return client ? client->TimeForAccountChecks() : base::WallTime();
}

base::Result<std::shared_ptr<Client>> Client::make(clientSettings settings) {
  if (!settings.store) return base::Fail(ErrServiceUnavailable);
  std::shared_ptr<Client> c(new Client());
  c->profile_ = std::move(settings.profile);
  WallTimeFunc device =
      settings.device ? settings.device : [] { return base::SystemWallClock().Now(); };
  c->clock_ = std::make_shared<accountClock>(settings.time, std::move(device));
  std::weak_ptr<accountClock> weakClock = c->clock_;
  WallTimeFunc now = [weakClock] {
    auto clock = weakClock.lock();
    return clock ? clock->now() : base::WallTime();
  };
  HTTPSSettings https = std::move(settings.https);
  https.timeout = std::chrono::seconds(30);
  auto previous = https.configureTLS;
  https.configureTLS = [previous, now](cspcarrier::TLSClientConfig& config) {
    if (previous) previous(config);
    applyAccountTLSTime(config, now);
  };
  std::shared_ptr<HTTPTransport> base = std::make_shared<HTTPSTransport>(std::move(https));
  if (settings.wrapHTTPS) base = settings.wrapHTTPS(std::move(base));
  c->http_ = std::make_shared<accountTimeTransport>(std::move(base), now);
  c->now_ = now;
  if (auto persistence = std::dynamic_pointer_cast<loginPersistenceStore>(settings.store)) {
    c->store_ = std::move(persistence);
  } else {
    c->store_ = loginPersistenceStore::remembering(std::move(settings.store));
  }
  return c;
}

Client::~Client() {
  // Wakes a sign-in that still waits, should one outlive its caller's handle.
  std::optional<base::CancelFunc> cancel;
  owner_.mu().Lock();
  cancel = loginCancel_;
  owner_.mu().Unlock();
  if (cancel) (*cancel)();
}

void Client::cancelLoginLocked() {
  if (loginCancel_) (*loginCancel_)();
  loginCancel_.reset();
}

void Client::clearAccountStateLocked() {
  if (signedOut_) signedOut_->invalidate();
  signedOut_.reset();
  credentials_.reset();  // its key bytes are wiped as it goes
  ++contextsRequest_;
  ++selectionGeneration_;
  if (selected_) selected_->invalidate();
  selected_.reset();
}

void Client::confirmSignedOutLocked() {
  if (signedOut_) signedOut_->invalidate();
  auto sel = std::make_shared<SignedOutSelection>();
  sel->client = this;
  sel->generation = owner_.snapshotLocked().generation;
  auto [changed, cancel] = base::WithCancel(base::Context::Background());
  sel->changed = changed;
  sel->invalidate = cancel;
  signedOut_ = std::move(sel);
}

bool Client::signedOutCurrentLocked(const std::shared_ptr<SignedOutSelection>& sel) {
  if (!sel || sel != signedOut_ || sel->client != this) return false;
  const accountSnapshot owner = owner_.snapshotLocked();
  if (sel->generation == 0 || sel->generation != owner.generation) return false;
  if (sel->changed.Done()) return false;
  if (!owner.identity.empty()) return false;
  return !credentials_ && !selected_ && !loginCancel_;
}

bool Client::signedOutCurrent(const std::shared_ptr<SignedOutSelection>& selection) {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  return signedOutCurrentLocked(selection);
}

std::shared_ptr<SignedOutSelection> Client::signedOutSelection() {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  return signedOut_;
}

std::shared_ptr<ContextSelection> Client::installSelection(const accountSnapshot& snapshot) {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  if (selected_) selected_->invalidate();
  auto sel = std::make_shared<ContextSelection>();
  sel->client = this;
  sel->snapshot = snapshot;
  sel->generation = ++selectionGeneration_;
  auto [changed, cancel] = base::WithCancel(base::Context::Background());
  sel->changed = changed;
  sel->invalidate = cancel;
  selected_ = sel;
  return sel;
}

bool Client::selectionCurrentLocked(const std::shared_ptr<ContextSelection>& sel) {
  if (!sel || sel != selected_ || sel->client != this || sel->generation != selectionGeneration_)
    return false;
  const accountSnapshot owner = owner_.snapshotLocked();
  return !sel->snapshot.identity.empty() && sel->snapshot.generation == owner.generation &&
         sel->snapshot.identity == owner.identity;
}

bool Client::selectionCurrent(const std::shared_ptr<ContextSelection>& selection) {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  return selectionCurrentLocked(selection);
}

base::Result<std::uint64_t> Client::beginContextsRequest() {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  if (closed_) return base::Fail(ErrServiceUnavailable);
  return ++contextsRequest_;
}

base::Error Client::finishContextsRequest(const accountSnapshot& snapshot, std::uint64_t request) {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  const accountSnapshot owner = owner_.snapshotLocked();
  if (snapshot.identity.empty() || snapshot.generation != owner.generation ||
      snapshot.identity != owner.identity || request != contextsRequest_)
    return ErrContextChanged;
  ++selectionGeneration_;
  if (selected_) selected_->invalidate();
  selected_.reset();
  return base::Error();
}

base::Result<std::shared_ptr<ContextSelection>> Client::selectListedContext(
    const accountSnapshot& snapshot, std::uint64_t request,
    const std::optional<ContextChoice>& choice) {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  const accountSnapshot owner = owner_.snapshotLocked();
  if (snapshot.identity.empty() || snapshot.generation != owner.generation ||
      snapshot.identity != owner.identity || request != contextsRequest_)
    return base::Fail(ErrContextChanged);
  if (!choice) return base::Fail(ErrAuthenticationRejected);
  if (selected_) selected_->invalidate();
  selected_.reset();
  auto sel = std::make_shared<ContextSelection>();
  sel->client = this;
  sel->snapshot = snapshot;
  sel->generation = ++selectionGeneration_;
  sel->choice = *choice;
  auto [changed, cancel] = base::WithCancel(base::Context::Background());
  sel->changed = changed;
  sel->invalidate = cancel;
  selected_ = sel;
  return sel;
}

base::Result<std::shared_ptr<ContextSelection>> Client::currentSelection(const base::Context& ctx) {
  if (base::Error err = owner_.mu().LockContext(&ctx)) return base::Fail(err);
  accountLockGuard held(owner_.mu());
  if (!selectionCurrentLocked(selected_) || selected_->changed.Done())
    return base::Fail(ErrContextChanged);
  return selected_;
}

// ---- sign-in ----

base::Error Client::Login(const base::Context& ctx, const BrowserOpener& open) {
  return login(ctx, open, !store_->inSessionStart());
}

base::Error Client::LoginWithPersistence(const base::Context& ctx, const BrowserOpener& open,
                                         bool remember) {
  return login(ctx, open, remember);
}

base::Error Client::login(const base::Context& ctx, const BrowserOpener& open, bool remember) {
  if (!open) return ErrServiceUnavailable;
  base::Error result;
  PhaseScope phase(ctx, "account.login", result);

  std::uint64_t generation = 0;
  base::CancelableContext signIn;
  {
    owner_.mu().Lock();
    accountLockGuard held(owner_.mu());
    if (closed_) return result = ErrServiceUnavailable;
    cancelLoginLocked();
    signIn = base::WithCancel(ctx);
    loginCancel_ = signIn.cancel;
    generation = owner_.advanceLocked();
    clearAccountStateLocked();
    if (remember && store_->inSessionStart()) store_->beginProtectedChange();
  }
  result = loginSteps(signIn.ctx, generation, open, remember);
  signIn.cancel();
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  if (owner_.snapshotLocked().generation == generation) {
    loginCancel_.reset();
  } else {
    result = ErrContextChanged;
  }
  return result;
}

base::Error Client::loginSteps(const base::Context& ctx, std::uint64_t generation,
                               const BrowserOpener& open, bool remember) {
  if (remember) {
    if (base::Error err = store_->PrepareForLogin(ctx)) return err;
  }
  {
    owner_.mu().Lock();
    accountLockGuard held(owner_.mu());
    if (owner_.snapshotLocked().generation != generation) return ErrContextChanged;
    if (ctx.Done()) return ErrServiceUnavailable;
    base::Error err = store_->Delete();
    if (!err) store_->setRemember(remember);
    if (err) return base::Is(err, ErrContextChanged) ? ErrContextChanged : ErrServiceUnavailable;
  }
  if (base::Error err = prepareTime(ctx)) return err;
  auto runtime = getRuntime(ctx);
  if (!runtime) return runtime.error();
  auto key = NewDPoPKey();
  if (!key) return key.error();
  auto state = randomAccountValue();
  if (!state) return state.error();
  auto nonce = randomAccountValue();
  if (!nonce) return nonce.error();
  auto verifier = randomAccountValue();
  if (!verifier) return verifier.error();

  auto callback = startLoopback(profile_.issuer, *state);
  if (!callback) return callback.error();
  onExit closeCallback{[&] { (*callback)->close(); }};
  const std::string url =
      (*runtime)->authorizationURL(*state, *nonce, *verifier, (*callback)->url(), *key);
  if (ctx.Done()) return ErrServiceUnavailable;
  {
    base::Error opened;
    PhaseScope phase(ctx, "account.browser_open", opened);
    if (open(url)) return opened = ErrServiceUnavailable;
  }
  base::Result<std::string> code = base::Fail(ErrServiceUnavailable);
  onExit wipeCode{[&] {
    if (code) wipeText(*code);
  }};
  {
    base::Error waited;
    PhaseScope phase(ctx, "account.browser_wait", waited);
    code = (*callback)->wait(ctx);
    if (!code) return waited = code.error();
  }
  {
    owner_.mu().Lock();
    accountLockGuard held(owner_.mu());
    if (owner_.snapshotLocked().generation != generation) return ErrContextChanged;
  }
  if (base::Error err = prepareTime(ctx)) return err;
  auto tokens = (*runtime)->exchange(ctx, *code, (*callback)->url(), *verifier, *nonce, *key);
  if (!tokens) return tokens.error();
  base::Error saved;
  PhaseScope phase(ctx, "account.credentials_save", saved);
  return saved = save(generation, *tokens, *key, false);
}

// ---- credentials ----

base::Error Client::save(std::uint64_t generation, const nativeTokens& tokens, const DPoPKey& key,
                         bool keepOnFailure) {
  if (key.Thumbprint().empty() || tokens.access.empty()) return ErrAuthenticationRejected;
  auto pkcs8 = key.privatePKCS8();
  if (!pkcs8) return pkcs8.error();
  storedCredentials record;
  record.Version = 1;
  record.Issuer = profile_.issuer;
  record.ClientID = profile_.clientID;
  record.Subject = tokens.subject;
  record.Key = std::move(*pkcs8);
  record.Access = tokens.access;
  record.Refresh = tokens.refresh;
  record.ID = tokens.id;
  record.LoginNonce = tokens.loginNonce;
  record.Expires = UnixSeconds(tokens.expiry);
  record.RefreshPending = false;
  record.key = key;
  auto json = encodeStoredCredentials(record);
  if (!json) return ErrAuthenticationRejected;
  const accountIdentity identity{record.Issuer, record.Subject, key.Thumbprint()};
  return owner_.commit(generation, identity, [&]() -> base::Error {
    if (closed_) return ErrServiceUnavailable;
    base::Error err = store_->Save(json->view());
    if (!err) {
      credentials_ = std::move(record);
    } else if (keepOnFailure) {
      record.persistencePending = true;
      credentials_ = std::move(record);
    }
    return err;
  });
}

base::Error Client::fenceRefresh(const accountSnapshot& snapshot) {
  return owner_.commit(snapshot.generation, snapshot.identity, [&]() -> base::Error {
    if (!credentials_ || credentials_->RefreshPending) return ErrServiceUnavailable;
    storedCredentials fenced = credentials_->Clone();
    fenced.RefreshPending = true;
    auto json = encodeStoredCredentials(fenced);
    if (!json) return json.error();
    if (base::Error err = store_->Save(json->view())) return err;
    credentials_->RefreshPending = true;
    return base::Error();
  });
}

base::Error Client::retryPersistence() {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  if (closed_) return ErrServiceUnavailable;
  if (!credentials_ || !credentials_->persistencePending) return base::Error();
  auto json = encodeStoredCredentials(*credentials_);
  if (!json || store_->Save(json->view())) return ErrServiceUnavailable;
  credentials_->persistencePending = false;
  return base::Error();
}

base::Result<lentTokens> Client::currentTokens() {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  if (closed_) return base::Fail(ErrServiceUnavailable);
  const accountSnapshot snapshot = owner_.snapshotLocked();
  if (!credentials_ || snapshot.identity.empty()) return base::Fail(ErrNoCredentialsStored);
  if (credentials_->RefreshPending) return base::Fail(ErrRenewalUncertain);
  lentTokens out;
  out.tokens.access = credentials_->Access;
  out.tokens.refresh = credentials_->Refresh;
  out.tokens.id = credentials_->ID;
  out.tokens.subject = credentials_->Subject;
  out.tokens.loginNonce = credentials_->LoginNonce;
  // A restored expiry may lie beyond the milliseconds the clock counts: the
  // far future, not an overflow.
  constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max();
  out.tokens.expiry = base::WallTime::FromUnixMillis(
      credentials_->Expires > kMaxMillis / 1000 ? kMaxMillis : credentials_->Expires * 1000);
  out.key = credentials_->key;
  out.snapshot = snapshot;
  return out;
}

base::Result<std::shared_ptr<oidcRuntime>> Client::getRuntime(const base::Context& ctx) {
  std::lock_guard held(runtimeMu_);
  if (!runtime_) {
    auto made = newOIDCRuntime(ctx, http_, now_, profile_.issuer, profile_.clientID,
                               profile_.audience, profile_.apiOrigin);
    if (!made) return base::Fail(made.error());
    runtime_ = std::move(*made);
  }
  return runtime_;
}

base::Result<lentTokens> Client::validatedAccountTokens(const base::Context& ctx) {
  {
    owner_.mu().Lock();
    accountLockGuard held(owner_.mu());
    if (closed_) return base::Fail(ErrServiceUnavailable);
  }
  if (base::Error err = prepareTime(ctx)) return base::Fail(err);
  base::Result<lentTokens> lent = base::Fail(ErrServiceUnavailable);
  {
    std::lock_guard refreshing(refreshMu_);
    if (base::Error err = retryPersistence()) return base::Fail(err);
    lent = currentTokens();
    if (!lent) return lent;
    auto runtime = getRuntime(ctx);
    if (!runtime) return base::Fail(runtime.error());
    const base::WallTime now = now_();
    if (now.IsZero()) return base::Fail(ErrTimeUnavailable);
    auto nowMs = now.UnixMillis();
    const base::WallTime due = base::WallTime::FromUnixMillis(
        *nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshMargin).count());
    if (lent->tokens.expiry < due) {
      if (ctx.Done()) return base::Fail(ErrServiceUnavailable);
      if (base::Error err = fenceRefresh(lent->snapshot)) return base::Fail(err);
      auto renewed = (*runtime)->refresh(ctx, lent->tokens, lent->key);
      if (!renewed) return base::Fail(renewed.error());
      if (base::Error err = save(lent->snapshot.generation, *renewed, lent->key, true))
        return base::Fail(err);
      lent->replaceTokens(std::move(*renewed));
    } else {
      OAuthToken stored;
      stored.access = lent->tokens.access;
      stored.tokenType = "DPoP";
      stored.refresh = lent->tokens.refresh;
      stored.expiry = lent->tokens.expiry;
      auto valid = (*runtime)->validateTokens(ctx, &stored, &lent->key, lent->tokens.loginNonce,
                                              lent->tokens.subject, false);
      if (!valid) return base::Fail(valid.error());
      lent->replaceTokens(std::move(*valid));
    }
  }
  if (!ownerCurrent(lent->snapshot)) return base::Fail(ErrContextChanged);
  return lent;
}

// ---- restore, sign-out, view, close ----

base::Error Client::RestoreIfUninitialized(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  return restoreFrom(ctx, true, false);
}

base::Error Client::restoreFrom(const base::Context& ctx, bool onlyIfUninitialized, bool saved) {
  if (base::Error err = owner_.mu().LockContext(&ctx)) return err;
  std::uint64_t generation = 0;
  {
    accountLockGuard held(owner_.mu());
    if (closed_) return ErrServiceUnavailable;
    if (onlyIfUninitialized && owner_.snapshotLocked().generation != 0) return base::Error();
    if (saved) {
      if (!store_->inSessionStart()) return ErrServiceUnavailable;
      store_->beginProtectedChange();
    }
    cancelLoginLocked();
    generation = owner_.advanceLocked();
    clearAccountStateLocked();
  }
  auto check = [&]() -> base::Error {
    owner_.mu().Lock();
    accountLockGuard held(owner_.mu());
    if (closed_ || owner_.snapshotLocked().generation != generation) return ErrContextChanged;
    return ctx.Err();
  };
  base::Result<base::SecretBytes> read = saved ? store_->loadSaved(ctx, check) : store_->Load();

  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  if (closed_ || owner_.snapshotLocked().generation != generation) return ErrContextChanged;
  if (saved && ctx.Done()) return ctx.Err();
  if (!read) {
    if (base::Is(read.error(), ErrNoCredentialsStored)) {
      if (saved) store_->finishSavedRestore({}, false);
      confirmSignedOutLocked();
    }
    return read.error();
  }
  auto record = decodeStoredCredentials(read->view());
  if (!record) return ErrAuthenticationRejected;
  if (checkStoredCredentials(*record, profile_.issuer, profile_.clientID))
    return ErrAuthenticationRejected;
  if (record->RefreshPending) return ErrRenewalUncertain;
  auto key = restoreDPoPKey(record->Key.view());
  if (!key) return key.error();
  if (saved) store_->finishSavedRestore(read->view(), true);
  record->key = *key;
  const accountIdentity identity{record->Issuer, record->Subject, key->Thumbprint()};
  return owner_.commitLocked(generation, identity, [&]() -> base::Error {
    credentials_ = std::move(*record);
    return base::Error();
  });
}

base::Error Client::logoutCurrent(const std::optional<accountSnapshot>& snapshot) {
  return owner_.logoutCurrent(snapshot, [&]() -> base::Error {
    if (closed_) return ErrServiceUnavailable;
    cancelLoginLocked();
    clearAccountStateLocked();
    base::Error err = store_->logout();
    if (!err) {
      confirmSignedOutLocked();
      return base::Error();
    }
    if (auto [status, has] = CredentialStoreDeleteStatus(err); has) {
      return newCredentialDeleteStatus(status,
                                       base::Is(err, accountnative::ErrCredentialStoreCancelled)
                                           ? accountnative::ErrCredentialStoreCancelled
                                           : accountnative::ErrCredentialStoreUnavailable);
    }
    return ErrServiceUnavailable;
  });
}

base::Result<AccountViewState> Client::CurrentAccountView(const base::Context& ctx) {
  if (base::Error err = owner_.mu().LockContext(&ctx)) return base::Fail(err);
  accountLockGuard held(owner_.mu());
  if (signedOutCurrentLocked(signedOut_)) return AccountViewState::AccountViewSignedOut;
  if (credentials_ && !credentials_->key.Thumbprint().empty() &&
      !owner_.snapshotLocked().identity.empty() && !loginCancel_) {
    if (credentials_->RefreshPending) return base::Fail(ErrRenewalUncertain);
    return AccountViewState::AccountViewSignedIn;
  }
  return base::Fail(ErrServiceUnavailable);
}

base::Error Client::Close() {
  owner_.mu().Lock();
  accountLockGuard held(owner_.mu());
  if (closed_) return base::Error();
  closed_ = true;
  owner_.advanceLocked();
  cancelLoginLocked();
  clearAccountStateLocked();
  store_->close();
  return base::Error();
}

// ---- construction ----

base::Result<std::shared_ptr<Client>> NewStageClient(
    std::shared_ptr<CredentialStore> store,
    const std::vector<std::shared_ptr<cspregistryv2::PublicTimeClient>>& timeSources) {
  if (timeSources.size() > 1 || (timeSources.size() == 1 && !timeSources[0]))
    return base::Fail(ErrServiceUnavailable);
  clientSettings settings;
  settings.store = std::move(store);
  if (!timeSources.empty()) settings.time = std::make_shared<registryTimeSource>(timeSources[0]);
  return Client::make(std::move(settings));
}

base::Result<std::shared_ptr<Client>> newSessionClient(std::string_view scope,
                                                       clientSettings settings,
                                                       accountnative::StoreSettings records) {
  if (!validScope(scope)) return base::Fail(ErrAuthenticationRejected);
  const std::string accountText =
      std::string(scope) + "::" + settings.profile.issuer + "::" + settings.profile.clientID;
  settings.store = loginPersistenceStore::sessionStart(
      [accountText, records]() -> base::Result<std::shared_ptr<CredentialStore>> {
        auto store = accountnative::CredentialStoreFor(accountText,
                                                       accountnative::NewProtectedRecords(records));
        if (!store) return base::Fail(store.error());
        return std::shared_ptr<CredentialStore>(std::move(*store));
      });
  auto client = Client::make(std::move(settings));
  if (!client) return client;
  if (!base::Is((*client)->RestoreIfUninitialized(base::Context::Background()),
                ErrNoCredentialsStored))
    return base::Fail(ErrServiceUnavailable);
  return client;
}

base::Result<std::shared_ptr<Client>> NewStageSessionClient(
    std::string_view scope,
    const std::vector<std::shared_ptr<cspregistryv2::PublicTimeClient>>& timeSources) {
  if (!validScope(scope)) return base::Fail(ErrAuthenticationRejected);
  if (timeSources.size() > 1 || (timeSources.size() == 1 && !timeSources[0]))
    return base::Fail(ErrServiceUnavailable);
  clientSettings settings;
  if (!timeSources.empty()) settings.time = std::make_shared<registryTimeSource>(timeSources[0]);
  return newSessionClient(scope, std::move(settings),
                          accountnative::StoreSettingsFromEnvironment());
}

}  // namespace accountsignin
