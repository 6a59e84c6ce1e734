// One customer connection attempt through the local account target.
#include "companion/cmd/qs-companion/companiongui/customer_once.h"

#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_attempt.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/cmd/qs-companion/producthost/product_attempt.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/csplocalpackage/local_package_account.h"

namespace companiongui {

base::Error runCustomerOnce(const customerOnceSession& session, const base::Context& ctx,
                            std::function<void()> ready,
                            std::function<base::Error()> authenticated) {
  if (!session.verifyManifest) return ErrCustomerAccountState;
  auto package = session.verifyManifest();
  if (!package) return package.error();
  if (!session.account || !session.newTarget || !session.runAttempt || session.mu == nullptr ||
      session.admissionLimit == nullptr) {
    return ErrCustomerAccountState;
  }
  const customerAccountView view = session.account->View();
  if (view.Busy || !(view.SignedIn || view.SignedOut)) return ErrCustomerAccountState;

  auto target = session.newTarget(ctx, session.account->clientShared());
  if (!target) return target.error();
  struct closer {
    const customerOnceSession& session;
    std::shared_ptr<cspsessionhosts::LocalAccountTarget> target;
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
    if (!limit || limit->Remaining() <= base::Duration::zero()) {
      auto renewed = session.clock ? cspcontinuous::newLimit(session.clock, kCustomerAdmissionLimit)
                                   : cspcontinuous::NewLimit(kCustomerAdmissionLimit);
      if (!renewed) return renewed.error();
      limit = std::move(*renewed);
    }
    attempt.admissionLimit = limit;
  }
  attempt.package = std::move(*package);
  attempt.target = *target;
  attempt.view = std::move(*prepared);
  attempt.observers =
      commandbase::productExternalLifecycleObservers(ctx, session.lifecycle, session.actions);
  attempt.ready = std::move(ready);
  attempt.authenticated = std::move(authenticated);
  return session.runAttempt(ctx, attempt);
}

std::function<base::Result<std::shared_ptr<cspsessionhosts::LocalAccountTarget>>(
    const base::Context&, const std::shared_ptr<customerAccountClient>&)>
customerAccountTargetFactory(csplocalpackage::LocalPackage& package) {
  return [&package](const base::Context& ctx, const std::shared_ptr<customerAccountClient>& client)
             -> base::Result<std::shared_ptr<cspsessionhosts::LocalAccountTarget>> {
    std::shared_ptr<accountsignin::Client> account = client ? client->accountClient() : nullptr;
    if (!account) return base::Fail(cspsessionhosts::ErrLocalAccountTargetUnavailable);
    return csplocalpackage::NewLocalAccountTarget(ctx, package, account);
  };
}

std::function<base::Error(const base::Context&, const customerAttempt&)>
customerProductAttemptRunner(producthost::productAttemptCompanion companion,
                             std::shared_ptr<productconsole::productConsole> console,
                             std::shared_ptr<e2ee::LocalTextWriter> output,
                             commandbase::developmentProductConsentArms arms) {
  return
      [companion, console = std::move(console), output = std::move(output), arms = std::move(arms)](
          const base::Context& ctx, const customerAttempt& attempt) -> base::Error {
        producthost::productAttemptOptions options;
        options.package = attempt.package;
        options.externalAuthenticated = attempt.observers.connected;
        options.externalDisconnected = attempt.observers.disconnected;
        options.account = producthost::customerProductAttempt{attempt.target, attempt.view};
        options.ready = attempt.ready;
        return producthost::runProductHostAttemptForCustomer(
            ctx, companion, console, output, attempt.admissionLimit, arms, attempt.authenticated,
            std::move(options));
      };
}

}  // namespace companiongui
