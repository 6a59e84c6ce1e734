#include "companion/cspapplication/media_scope.h"

#include <algorithm>
#include <thread>

#include "companion/cspapplication/media.h"

namespace cspapplication {

namespace {

// Private: only this file reaches the registry through a context. The
// context holds the registry weakly: the registry keeps its own context, and
// the server keeps the registry for as long as the scope exists.
const base::ContextKey<std::weak_ptr<mediaScopeRegistry>> mediaScopeKey{"media scope"};

}  // namespace

std::pair<base::Context, std::shared_ptr<mediaScopeRegistry>> newMediaScopeRegistry(
    const base::Context& ctx, const attachsupervisor::ChannelKey& key) {
  auto registry = std::make_shared<mediaScopeRegistry>(key);
  base::Context scoped =
      base::WithValue(ctx, mediaScopeKey, std::weak_ptr<mediaScopeRegistry>(registry));
  registry->ctx_ = scoped;
  return {scoped, registry};
}

base::Error RegisterMediaScopeOwner(const base::Context& ctx,
                                    std::shared_ptr<MediaScopeOwner> owner,
                                    const attachsupervisor::ChannelKey& key) {
  if (ctx.Done() || key.IsZero() || owner == nullptr) return ErrMediaSignaling;
  const std::weak_ptr<mediaScopeRegistry>* found = ctx.Value(mediaScopeKey);
  if (found == nullptr) return {};
  // A scope whose server is gone is closed.
  std::shared_ptr<mediaScopeRegistry> held = found->lock();
  if (held == nullptr) return ErrMediaSignaling;
  mediaScopeRegistry& scope = *held;
  std::lock_guard lock(scope.mu_);
  if (scope.closed_ || ctx.Done() || !ctx.SharesEndWith(scope.ctx_) || !(key == scope.handle_))
    return ErrMediaSignaling;
  if (std::find(scope.owners_.begin(), scope.owners_.end(), owner) != scope.owners_.end())
    return {};
  if (scope.owners_.size() >= kMaxMediaScopeOwners) return ErrMediaSignaling;
  scope.owners_.push_back(std::move(owner));
  return {};
}

void mediaScopeRegistry::beginClose() {
  std::vector<std::shared_ptr<MediaScopeOwner>> owners;
  base::Context ctx;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    owners = owners_;
    ctx = ctx_;
  }
  std::thread([self = shared_from_this(), owners = std::move(owners), ctx] {
    std::vector<base::Error> errors(owners.size());
    std::vector<std::thread> tasks;
    tasks.reserve(owners.size());
    for (std::size_t i = 0; i < owners.size(); ++i)
      tasks.emplace_back([&, i] { errors[i] = owners[i]->CloseScope(ctx, self->handle_); });
    for (std::thread& t : tasks) t.join();
    std::vector<base::Error> failed;
    for (base::Error& e : errors)
      if (e) failed.push_back(std::move(e));
    {
      std::lock_guard lock(self->mu_);
      if (!failed.empty()) self->err_ = base::Join(std::move(failed));
      self->owners_.clear();
      self->ctx_ = base::Context();
    }
    self->done_.Notify();
  }).detach();
}

base::Error mediaScopeRegistry::wait() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) return ErrMediaScopeNotEnded;
  }
  done_.Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace cspapplication
