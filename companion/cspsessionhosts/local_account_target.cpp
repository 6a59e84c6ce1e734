#include "companion/cspsessionhosts/local_account_target.h"

#include "base/hash.h"
#include "companion/cspbootstrap/server.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace cspsessionhosts {
namespace {

// A child of `ctx` that also ends when `other` ends, until `stop` is called.
struct linkedContext {
  base::Context ctx;
  base::CancelFunc cancel;
  base::ContextLink link;
  void stop() {
    link.Undo();
    cancel();
  }
};

linkedContext linkTo(const base::Context& ctx, const base::Context& other) {
  auto child = base::WithCancel(ctx);
  linkedContext out{child.ctx, child.cancel, {}};
  out.link = child.cancel.Link(other);
  return out;
}

}  // namespace

base::Result<std::shared_ptr<LocalAccountTarget>> NewLocalAccountTarget(
    const base::Context& ctx, const std::shared_ptr<localAccountPackage>& parent,
    std::shared_ptr<localAccountSelection> selection, localAccountScopes& scopes) {
  const auto unavailable = [] { return std::unexpected(ErrLocalAccountTargetUnavailable); };
  if (!parent || !parent->hasRuntime() || parent->sharesRuntime() || !selection || ctx.Done() ||
      !parent->producerRegistrationOpen())
    return unavailable();
  std::shared_ptr<LocalAccountTarget> target(new LocalAccountTarget());
  target->parent_ = parent;
  target->selection_ = selection;
  target->invalid_ = selection->invalidation();
  if (!selection->signedIn()) {
    target->local_ = parent;
  } else {
    auto registry = selection->publicRegistrySelection();
    if (!registry) return unavailable();
    // The scope is opened under the caller's context, cut short when the
    // selection changes meanwhile.
    linkedContext opening = linkTo(ctx, target->invalid_);
    auto scope = scopes.newExternalProductScope(opening.ctx, parent, registry->view());
    opening.stop();
    registry->Clear();
    if (!scope) return unavailable();
    target->scope_ = *scope;
    target->local_ = target->scope_ ? target->scope_->producerPackage() : nullptr;
  }
  const auto fail = [&] {
    if (target->scope_) target->scope_->Close();
    return std::unexpected(ErrLocalAccountTargetUnavailable);
  };
  if (!target->local_ || !target->invalid_.CanEnd() || target->invalid_.Done() || ctx.Done())
    return fail();
  // Its own lifetime, not the caller's, ending with the package's producer
  // context.
  auto own = base::WithCancel(base::Context::Background());
  target->ctx_ = own.ctx;
  target->cancel_ = [cancel = own.cancel] { cancel(); };
  auto parentLink = std::make_shared<base::ContextLink>(own.cancel.Link(parent->producerContext()));
  target->stopParent_ = [parentLink] { return parentLink->Undo(); };
  if (target->scope_) target->local_->recordLocalAccountTarget(target);
  return target;
}

// A target dropped without Close still closes its scope (which closes the
// admission the producer package keeps) or abandons its connection.
LocalAccountTarget::~LocalAccountTarget() { (void)Close(); }

base::Result<LocalAccountTarget::operation> LocalAccountTarget::begin(const base::Context& ctx) {
  if (ctx.Done()) return std::unexpected(ErrLocalAccountTargetUnavailable);
  {
    std::lock_guard l(mu_);
    if (closed_ || ctx_.Done()) return std::unexpected(ErrLocalAccountTargetUnavailable);
    uses_.Add(1);
  }
  auto op = std::make_shared<linkedContext>(linkTo(ctx, ctx_));
  return operation{op->ctx, [this, op] {
                     op->stop();
                     uses_.Done();
                   }};
}

base::Error LocalAccountTarget::withCurrent(
    const base::Context& ctx,
    const std::function<base::Error(const AccountCurrencyCheck&)>& action) {
  if (!selection_ || ctx_.Done() || !action) return ErrLocalAccountTargetUnavailable;
  base::Context own = ctx_;
  return selection_->withCurrentConnection(ctx,
                                           [&](const AccountCurrencyCheck& check) -> base::Error {
                                             if (own.Done() || ctx.Done())
                                               return ErrLocalAccountTargetUnavailable;
                                             if (base::Error err = check()) return err;
                                             return action([&]() -> base::Error {
                                               if (own.Done() || ctx.Done())
                                                 return ErrLocalAccountTargetUnavailable;
                                               return check();
                                             });
                                           });
}

namespace {
const auto plainCheck = [](const AccountCurrencyCheck& check) { return check(); };
}  // namespace

bool LocalAccountTarget::currentForSetups(const base::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (closed_ || ctx_.Done()) return false;
  }
  // The target's mu is released before the account lock is taken.
  return !withCurrent(ctx, plainCheck);
}

bool registrySetupOwnerCurrent(localAccountPackage* package, const base::Context& ctx) {
  if (!package || !package->hasRuntime() || ctx.Done()) return false;
  if (!package->sharesRuntime()) return true;
  std::shared_ptr<LocalAccountTarget> target = package->localAccountTarget();
  if (!target || target->local().get() != package) return false;
  localAccountPackage* parent = target->parent();
  if (!parent || !parent->hasRuntime() || parent->sharesRuntime()) return false;
  const auto& scope = target->scope();
  if (!scope || scope->producerPackage().get() != package || scope->parentPackage() != parent)
    return false;
  if (!target->signedIn()) return false;
  return target->currentForSetups(ctx);
}

base::Result<LocalAccountTargetView> LocalAccountTarget::Prepare(const base::Context& ctx) {
  auto op = begin(ctx);
  if (!op) return std::unexpected(op.error());
  struct doneAtExit {
    std::function<void()> done;
    ~doneAtExit() { done(); }
  } guard{op->done};
  {
    std::lock_guard l(mu_);
    if (preparing_ || prepared_) return std::unexpected(ErrLocalAccountTargetUnavailable);
    preparing_ = true;  // never cleared: one preparation per target
  }
  linkedContext step = linkTo(op->ctx, invalid_);
  struct stopAtExit {
    linkedContext& c;
    ~stopAtExit() { c.stop(); }
  } stopStep{step};
  if (withCurrent(step.ctx, plainCheck)) return std::unexpected(ErrLocalAccountTargetUnavailable);
  auto publication = local_->PrepareProductConnection(step.ctx);
  if (!publication) return std::unexpected(publication.error());
  const auto abandon = [&](base::Error err) {
    local_->AbandonPreparedProductConnection(publication->connection);
    return std::unexpected(err);
  };
  if (signedIn()) {
    if (base::Error err = prepareAccountEndpoint(step.ctx)) return abandon(err);
  }
  auto identity = local_->existingCompanionIdentity();
  if (!identity) return abandon(identity.error());
  base::Error stored = withCurrent(step.ctx, [&](const AccountCurrencyCheck& check) -> base::Error {
    std::lock_guard l(mu_);
    if (closed_) return ErrLocalAccountTargetUnavailable;
    if (base::Error err = check()) return err;
    publication_ = *publication;
    prepared_ = true;
    return base::Error();
  });
  if (stored) return abandon(stored);
  return LocalAccountTargetView{*publication, *identity, local_->RunRoot()};
}

base::Error LocalAccountTarget::prepareAccountEndpoint(const base::Context& ctx) {
  std::shared_ptr<accountPreparedConnection> connection = local_->preparedConnection();
  if (!connection || !scope_ || !selection_ || !selection_->signedIn())
    return ErrLocalAccountTargetUnavailable;
  auto proof = local_->prepareProductEndpointProof(ctx, connection);
  if (!proof) return proof.error();
  // The proof is wiped on every way out; the admission keeps its own copy.
  struct wipeAtExit {
    base::SecretBytes& p;
    ~wipeAtExit() { p.Clear(); }
  } wipe{*proof};
  auto key = local_->endpointPublicKey(connection);
  if (!key) return key.error();
  auto grant = selection_->requestServiceGrant(ctx, *key, base::crypto::Sha256(proof->view()));
  if (!grant) return grant.error();
  if (!*grant) return ErrLocalAccountTargetUnavailable;
  auto now = local_->RegistryTime();
  if (!now) return now.error();
  auto compact = (*grant)->CompactForNewAdmission(*now);
  if (!compact) return compact.error();
  auto admission = std::make_shared<localAccountEndpointAdmission>(
      weak_from_this(), local_, connection, proof->Clone(), *grant, *compact);
  base::Error err = withCurrent(ctx, [&](const AccountCurrencyCheck& check) {
    return scope_->installEndpointAdmission(
        admission, [&] { return local_->installEndpointAdmission(connection, admission, check); });
  });
  if (err) admission->close();
  return err;
}

base::Result<base::WallTime> LocalAccountTarget::RegistryTime() const {
  if (!local_) return std::unexpected(ErrLocalAccountTargetUnavailable);
  return local_->RegistryTime();
}

base::Error LocalAccountTarget::publishCurrent(const base::Context& ctx,
                                               const std::function<void()>& after,
                                               const std::function<base::Error()>& publish) {
  if (!after || !publish) return ErrLocalAccountTargetUnavailable;
  return withCurrent(ctx, [&](const AccountCurrencyCheck& check) -> base::Error {
    std::lock_guard l(mu_);
    if (closed_) return ErrLocalAccountTargetUnavailable;
    if (base::Error err = check()) return err;
    if (ctx.Done()) return ErrLocalAccountTargetUnavailable;
    if (base::Error err = publish()) return err;
    after();
    return base::Error();
  });
}

base::Error LocalAccountTarget::ServeRegistryBootstrap(const base::Context& ctx, bool publicRelay,
                                                       cspbootstrap::ServerConfig serverConfig,
                                                       ProductRunConfig run) {
  if (run.localAccountReady) return ErrLocalAccountTargetUnavailable;
  auto op = begin(ctx);
  if (!op) return op.error();
  struct doneAtExit {
    std::function<void()> done;
    ~doneAtExit() { done(); }
  } guard{op->done};
  if (base::Error err = withCurrent(op->ctx, plainCheck)) return err;
  std::weak_ptr<LocalAccountTarget> self = weak_from_this();
  run.localAccountReady = [self](const base::Context& c,
                                 const std::function<base::Error()>& publish) -> base::Error {
    auto target = self.lock();
    if (!target) return ErrLocalAccountTargetUnavailable;
    return target->publishCurrent(c, [] {}, publish);
  };
  return local_->ServeProductRegistryBootstrap(op->ctx, publicRelay, std::move(serverConfig), run);
}

base::Error LocalAccountTarget::Run(const base::Context& ctx, const ProductRunObservers& observers,
                                    ProductRunConfig run) {
  if (!observers.relayOpened || !observers.routePublished || !observers.ready ||
      run.localAccountReady)
    return ErrLocalAccountTargetUnavailable;
  auto op = begin(ctx);
  if (!op) return op.error();
  struct doneAtExit {
    std::function<void()> done;
    ~doneAtExit() { done(); }
  } guard{op->done};
  {
    std::lock_guard l(mu_);
    if (!prepared_ || running_) return ErrLocalAccountTargetUnavailable;
    running_ = true;  // never cleared: one run per target
  }
  // Until the connection is published as ready, a selection change ends the
  // run; the readiness hook undoes that watch.
  auto runCtx = base::WithCancel(op->ctx);
  auto watch = std::make_shared<base::ContextLink>(runCtx.cancel.Link(invalid_));
  // The readiness hook may still be undoing the watch on the package's
  // thread when the run returns: both undo it under mu_.
  struct stopAtExit {
    std::mutex& mu;
    base::CancelFunc cancel;
    std::shared_ptr<base::ContextLink> watch;
    ~stopAtExit() {
      {
        std::lock_guard l(mu);
        watch->Undo();
      }
      cancel();
    }
  } stopRun{mu_, runCtx.cancel, watch};
  if (base::Error err = withCurrent(runCtx.ctx, plainCheck)) return err;
  std::weak_ptr<LocalAccountTarget> self = weak_from_this();
  run.localAccountReady = [self, watch](
                              const base::Context& c,
                              const std::function<base::Error()>& publish) -> base::Error {
    auto target = self.lock();
    if (!target) return ErrLocalAccountTargetUnavailable;
    return target->publishCurrent(c, [watch] { watch->Undo(); }, publish);
  };
  return local_->RunProductConnectionObserved(runCtx.ctx, observers, run);
}

base::Error LocalAccountTarget::Close() {
  std::call_once(once_, [this] { err_ = closeOnce(); });
  return err_;
}

base::Error LocalAccountTarget::closeOnce() {
  accountConnectionPublication publication;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    if (cancel_) cancel_();
    publication = publication_;
  }
  if (stopParent_) stopParent_();
  uses_.Wait(base::Context::Background());
  if (scope_) return scope_->Close();
  if (local_ && publication.connection)
    local_->AbandonPreparedProductConnection(publication.connection);
  return base::Error();
}

void PrintTo(const LocalAccountTarget& t, std::ostream* os) { *os << t.String(); }
std::ostream& operator<<(std::ostream& os, const LocalAccountTarget& t) { return os << t.String(); }

}  // namespace cspsessionhosts
