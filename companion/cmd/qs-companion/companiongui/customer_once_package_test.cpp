// The product window's account attempt on the real package: a signed-out
// account client, the local account target over the package on the
// preparation scene (the fake registry; no relay listens, so every run ends
// when its initial relay cannot be reached), the product attempt running the
// target's connection, and runCustomerOnce putting them together.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "companion/accountapi/account_testing.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_attempt.h"
#include "companion/cmd/qs-companion/companiongui/customer_once.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/producthost/product_attempt.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/csplocalpackage/local_package_account.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspsessionhosts/local_account_target_testing.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_product_console.h"

namespace companiongui {
namespace {

using csplocalpackage::ErrProductConnectionNotPrepared;
using cspsessionhosts::ErrLocalAccountTargetUnavailable;

class CustomerAttemptPackageTest
    : public csplocalpackage::testing_util::ProductConnectionPreparationTest {
 protected:
  void SetUp() override {
    ProductConnectionPreparationTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(account.client->Logout());
  }

  producthost::productAttemptOptions Options(
      std::shared_ptr<cspsessionhosts::LocalAccountTarget> target,
      cspsessionhosts::LocalAccountTargetView view) {
    producthost::productAttemptOptions options;
    options.externalAuthenticated = [] { return base::Error(); };
    options.externalDisconnected = [] {};
    options.account = producthost::customerProductAttempt{std::move(target), std::move(view)};
    return options;
  }

  accountapi::testing::SignedIn account;
  std::shared_ptr<testkit::FakeConsoleWriter> output =
      std::make_shared<testkit::FakeConsoleWriter>();
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  std::shared_ptr<productconsole::productConsole> console = productconsole::productConsole::New(
      {run.ctx, run.cancel, output, nullptr, nullptr, nullptr, true});
  std::shared_ptr<continuous::ManualClock> clock = std::make_shared<continuous::ManualClock>(0);
  std::shared_ptr<cspcontinuous::Limit> offer =
      *cspcontinuous::newLimit(clock, std::chrono::hours(1));
  // The attempt's own package port stays unused: the target prepares.
  producthost::productAttemptCompanion companion{nullptr, 0, std::string(64, 'a')};
};

TEST_F(CustomerAttemptPackageTest, TheAccountAttemptRunsTheTargetsPreparedConnection) {
  auto target = ASSERT_VALUE(
      csplocalpackage::NewLocalAccountTarget(base::Context::Background(), *pkg, account.client));
  auto view = ASSERT_VALUE(target->Prepare(base::Context::Background()));
  base::Error err = producthost::runProductHostAttemptForCustomer(
      base::Context::Background(), companion, console, output, offer,
      commandbase::developmentProductConsentArms{}, nullptr, Options(target, view));
  // The run went through the target: it claimed the prepared connection and
  // ended at the relay nobody serves.
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, producthost::ErrAccountOwnerUnavailable)) << err;
  EXPECT_FALSE(base::Is(err, ErrLocalAccountTargetUnavailable)) << err;
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
  // A target runs once.
  EXPECT_ERROR(target->Run(base::Context::Background(),
                           {[] { return base::Error(); }, [] { return base::Error(); },
                            [] { return base::Error(); }},
                           cspsessionhosts::ProductRunConfig{}),
               ErrLocalAccountTargetUnavailable);
  EXPECT_FALSE(target->Close());
  EXPECT_EQ(
      output->Count(
          "Companion ready. V shows ID and short password; M shows strong private details; Q ends "
          "locally.\n"),
      0);
}

TEST_F(CustomerAttemptPackageTest, AViewWithoutThePackagesPublicationIsNoAccountOwner) {
  auto target = ASSERT_VALUE(
      csplocalpackage::NewLocalAccountTarget(base::Context::Background(), *pkg, account.client));
  auto view = ASSERT_VALUE(target->Prepare(base::Context::Background()));
  cspsessionhosts::LocalAccountTargetView foreign = view;
  foreign.Publication.connection = nullptr;
  EXPECT_ERROR(producthost::runProductHostAttemptForCustomer(
                   base::Context::Background(), companion, console, output, offer,
                   commandbase::developmentProductConsentArms{}, nullptr, Options(target, foreign)),
               producthost::ErrAccountOwnerUnavailable);
  // Nothing ran: the target's connection is still there for its own run,
  // and Close hands it back.
  EXPECT_FALSE(target->Close());
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
}

TEST_F(CustomerAttemptPackageTest, RunCustomerOnceMakesPreparesRunsAndClosesTheTarget) {
  auto accountRecord = std::make_shared<customerAccount>(customerAccountClientFor(account.client),
                                                         packageDir.path());
  ASSERT_FALSE(accountRecord->refresh(base::Context::Background()));
  ASSERT_TRUE(accountRecord->View().SignedOut);

  std::mutex mu;
  std::shared_ptr<cspcontinuous::Limit> limit;
  std::vector<base::Error> cleanup;
  int attempts = 0;
  std::shared_ptr<cspsessionhosts::LocalAccountTarget> made;
  customerOnceSession session;
  session.verifyManifest = []() -> base::Result<nativepackage::VerifiedProductNativePackage> {
    return nativepackage::VerifiedProductNativePackage{};
  };
  session.account = accountRecord;
  session.lifecycle =
      ASSERT_VALUE(commandbase::newConnectionLifecycle(commandbase::kExitPolicyWait));
  session.actions = std::make_shared<commandbase::exitActionQueue>();
  session.mu = &mu;
  session.admissionLimit = &limit;
  session.clock = clock;
  auto factory = customerAccountTargetFactory(*pkg);
  session.newTarget = [&](const base::Context& ctx,
                          const std::shared_ptr<customerAccountClient>& client) {
    auto target = factory(ctx, client);
    if (target) made = *target;
    return target;
  };
  auto runner = customerProductAttemptRunner(companion, console, output,
                                             commandbase::developmentProductConsentArms{});
  session.runAttempt = [&](const base::Context& ctx, const customerAttempt& attempt) {
    ++attempts;
    EXPECT_EQ(attempt.target, made);
    EXPECT_EQ(attempt.view.RunRoot, pkg->RunRoot());
    EXPECT_EQ(attempt.admissionLimit, limit);
    EXPECT_TRUE(attempt.observers.connected && attempt.observers.disconnected);
    return runner(ctx, attempt);
  };
  session.cleanupError = [&](const base::Error& err) { cleanup.push_back(err); };

  base::Error err =
      runCustomerOnce(session, base::Context::Background(), [] {}, [] { return base::Error(); });
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrCustomerAccountState)) << err;
  EXPECT_FALSE(base::Is(err, producthost::ErrAccountOwnerUnavailable)) << err;
  EXPECT_EQ(attempts, 1);
  // A new admission limit of an hour on the session's clock.
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->Remaining(), std::chrono::seconds(3600));
  // The target was closed when the attempt ended, without a failure.
  ASSERT_NE(made, nullptr);
  EXPECT_RESULT_ERROR(made->Prepare(base::Context::Background()), ErrLocalAccountTargetUnavailable);
  EXPECT_TRUE(cleanup.empty());
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);

  // The next attempt keeps the limit while it has time left, and renews it
  // once it has run out.
  const std::shared_ptr<cspcontinuous::Limit> first = limit;
  (void)runCustomerOnce(session, base::Context::Background(), [] {}, [] { return base::Error(); });
  EXPECT_EQ(limit, first);
  clock->Advance(std::chrono::seconds(3600));
  (void)runCustomerOnce(session, base::Context::Background(), [] {}, [] { return base::Error(); });
  EXPECT_NE(limit, first);
  EXPECT_EQ(attempts, 3);
}

// The account attempt's bootstrap servers reach the registry setup exchange
// through the target: each serve is the target's, with its readiness hook on
// its own copy of the run configuration, and none once the target is closed.
TEST(AccountRegistrySetupServeTest, EachBootstrapIsServedThroughTheTarget) {
  const base::Context bg = base::Context::Background();
  cspsessionhosts::testing::accountTargetFixture f(false);
  auto target = f.Make();
  ASSERT_VALUE(target->Prepare(bg));
  const cspsessionhosts::ProductRunConfig run;
  auto serve = producthost::accountRegistrySetupServe(target, run);
  EXPECT_FALSE(serve(bg, false, {}));
  EXPECT_FALSE(serve(bg, true, {}));
  EXPECT_EQ(f.parent->servedWithHook, 2);
  {
    std::lock_guard lock(f.parent->mu);
    EXPECT_EQ(f.parent->servedPublic, (std::vector<bool>{false, true}));
  }
  EXPECT_FALSE(run.localAccountReady);
  EXPECT_FALSE(target->Close());
  EXPECT_ERROR(serve(bg, true, {}), ErrLocalAccountTargetUnavailable);
  EXPECT_ERROR(producthost::accountRegistrySetupServe(nullptr, run)(bg, true, {}),
               ErrLocalAccountTargetUnavailable);
  std::lock_guard lock(f.parent->mu);
  EXPECT_EQ(f.parent->servedPublic.size(), 2u);
}

}  // namespace
}  // namespace companiongui
