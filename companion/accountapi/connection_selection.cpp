#include "companion/accountapi/connection_selection.h"

#include <mutex>

#include "companion/accountapi/contexts.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/errors.h"

namespace accountapi {
namespace {

// One WithCurrentConnection call: open from its start to its end.
struct connectionCall {
  std::mutex mu;
  bool open = true;  // guarded by mu
};

// Runs the first check and the step with `check` under the held owner lock;
// closes the call before the lock is released.
base::Error RunStep(const std::shared_ptr<connectionCall>& call, const CurrencyCheck& check,
                    const ConnectionStep& step) {
  base::Error err = check();
  if (!err) err = step(check);
  std::lock_guard closed(call->mu);
  call->open = false;
  return err;
}

}  // namespace

base::Result<CapturedSelection> CaptureConnectionSelection(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx) {
  if (!client) return base::Fail(ErrServiceUnavailable);
  accountsignin::accountMutex& mu = client->ownerLock();
  if (base::Error err = mu.LockContext(&ctx)) return base::Fail(err);
  accountsignin::accountLockGuard held(mu);
  auto selected = client->selectedLocked();
  if (client->selectionCurrentLocked(selected) && !selected->changed.Done())
    return CapturedSelection{std::move(selected), nullptr};
  auto signedOut = client->signedOutLocked();
  if (client->signedOutCurrentLocked(signedOut))
    return CapturedSelection{nullptr, std::move(signedOut)};
  return base::Fail(ErrContextChanged);
}

base::Result<base::Context> Invalidation(const std::shared_ptr<accountsignin::Client>& client,
                                         const std::shared_ptr<SignedOutSelection>& selection,
                                         const base::Context& ctx) {
  if (!client || !selection) return base::Fail(ErrContextChanged);
  accountsignin::accountMutex& mu = client->ownerLock();
  if (base::Error err = mu.LockContext(&ctx)) return base::Fail(err);
  accountsignin::accountLockGuard held(mu);
  if (!client->signedOutCurrentLocked(selection)) return base::Fail(ErrContextChanged);
  return selection->changed;
}

base::Error WithCurrentConnection(const std::shared_ptr<accountsignin::Client>& client,
                                  const std::shared_ptr<SignedOutSelection>& selection,
                                  const base::Context& ctx, const ConnectionStep& step) {
  if (!client || !selection || !step) return ErrContextChanged;
  accountsignin::accountMutex& mu = client->ownerLock();
  if (base::Error err = mu.LockContext(&ctx)) return err;
  accountsignin::accountLockGuard held(mu);
  auto call = std::make_shared<connectionCall>();
  // While the call is open its caller holds the owner lock, so the check may
  // read the client's state without taking it.
  CurrencyCheck check = [call, client, selection, ctx]() -> base::Error {
    std::lock_guard l(call->mu);
    if (!call->open || !client->signedOutCurrentLocked(selection)) return ErrContextChanged;
    return ctx.Done() ? ctx.Err() : base::Error();
  };
  return RunStep(call, check, step);
}

base::Result<base::Context> SelectionInvalidation(const RegistryAssignment& assignment,
                                                  const base::Context& ctx) {
  const auto& client = assignment.client();
  if (!client || !assignment.selection()) return base::Fail(ErrContextChanged);
  accountsignin::accountMutex& mu = client->ownerLock();
  if (base::Error err = mu.LockContext(&ctx)) return base::Fail(err);
  accountsignin::accountLockGuard held(mu);
  const auto& selection = assignment.selection();
  if (!client->selectionCurrentLocked(selection) || selection->changed.Done())
    return base::Fail(ErrContextChanged);
  return selection->changed;
}

base::Error WithCurrentConnection(const RegistryAssignment& assignment, const base::Context& ctx,
                                  const std::function<base::WallTime()>& clock,
                                  const ConnectionStep& step) {
  const auto& client = assignment.client();
  if (!client || !clock || !step) return ErrContextChanged;
  accountsignin::accountMutex& mu = client->ownerLock();
  if (base::Error err = mu.LockContext(&ctx)) return err;
  accountsignin::accountLockGuard held(mu);
  auto call = std::make_shared<connectionCall>();
  CurrencyCheck check = [call, assignment, clock, ctx]() -> base::Error {
    std::lock_guard l(call->mu);
    if (!call->open) return ErrContextChanged;
    if (ctx.Done()) return ctx.Err();
    return assignment.requireForNewConnectionLocked(clock());
  };
  return RunStep(call, check, step);
}

}  // namespace accountapi
