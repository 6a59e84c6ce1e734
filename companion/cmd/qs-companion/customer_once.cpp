// One customer connection attempt through the local account target.
#include "companion/cmd/qs-companion/customer_once.h"

#include "companion/cmd/qs-companion/customer_state.h"

namespace qscompanion {

base::Error runCustomerOnce(const customerOnceSession& session, const base::Context& ctx,
                            std::function<void()> ready, std::function<void()> authenticated) {
  if (!session.verifyManifest) return ErrCustomerAccountState;
  auto package = session.verifyManifest();
  if (!package) return package.error();
  if (!session.account || !session.newTarget || !session.runAttempt || session.mu == nullptr ||
      session.admissionLimit == nullptr || session.clock == nullptr) {
    return ErrCustomerAccountState;
  }
  const customerAccountView view = session.account->View();
  if (view.Busy || !(view.SignedIn || view.SignedOut)) return ErrCustomerAccountState;

  auto target = session.newTarget(ctx, session.account->clientShared());
  if (!target) return target.error();
  struct closer {
    const customerOnceSession& session;
    std::shared_ptr<cspcompanionruntime::LocalAccountTarget> target;
    ~closer() {
      if (base::Error err = target->Close(); err && session.cleanupError) session.cleanupError(err);
    }
  } closeAtEnd{session, *target};

  auto prepared = (*target)->Prepare(ctx);
  if (!prepared) return prepared.error();

  customerAttempt attempt;
  {
    std::lock_guard lock(*session.mu);
    auto& limit = *session.admissionLimit;
    if (!limit || limit->ctx.Done()) {
      if (limit) limit->cancel();
      limit = base::WithTimeout(base::Context::Background(), kCustomerAdmissionLimit, *session.clock);
    }
    attempt.admissionLimit = limit->ctx;
  }
  attempt.package = std::move(*package);
  attempt.target = *target;
  attempt.view = std::move(*prepared);
  attempt.observers = productExternalLifecycleObservers(ctx, session.lifecycle, session.actions);
  attempt.ready = std::move(ready);
  attempt.authenticated = std::move(authenticated);
  return session.runAttempt(ctx, attempt);
}

}  // namespace qscompanion
