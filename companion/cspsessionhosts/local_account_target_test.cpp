#include "companion/cspsessionhosts/local_account_target.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/hash.h"
#include "base/sync.h"
#include "companion/accountnative/errors.h"
#include "companion/cspsessionhosts/local_account_target_testing.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace testing;
using Fixture = accountTargetFixture;

TEST(LocalAccountTarget, SignedOutPreparesInThePackageAndCloseAbandons) {
  Fixture f(false);
  auto target = f.Make();
  auto view = ASSERT_VALUE(target->Prepare(base::Context::Background()));
  EXPECT_EQ(view.RunRoot, "/run/parent");
  EXPECT_EQ(view.Publication.copyText, "copy text");
  EXPECT_EQ(f.parent->prepares, 1);
  EXPECT_EQ(f.scopes.opened, nullptr);
  EXPECT_EQ(f.selection->grants, 0);
  EXPECT_EQ(f.parent->admission, nullptr);
  EXPECT_FALSE(target->Close());
  EXPECT_EQ(f.parent->abandons, 1);
  EXPECT_ERROR(target->Prepare(base::Context::Background()).error(),
               ErrLocalAccountTargetUnavailable);
}

TEST(LocalAccountTarget, RefusedPackagesGetNoTarget) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> spoil;
  };
  const Case cases[] = {
      {"shares its runtime", [](Fixture& f) { f.parent->shares = true; }},
      {"registration closed", [](Fixture& f) { f.parent->registrationOpen = false; }},
      {"selection ended", [](Fixture& f) { f.selection->Change(); }},
  };
  for (const Case& c : cases) {
    Fixture f(true);
    c.spoil(f);
    auto got = NewLocalAccountTarget(base::Context::Background(), f.parent, f.selection, f.scopes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_ERROR(got.error(), ErrLocalAccountTargetUnavailable);
    if (f.scopes.opened) {
      EXPECT_TRUE(f.scopes.opened->closed) << c.name;
    }
  }
}

TEST(LocalAccountTarget, PrepareAndRunAreOnceOnly) {
  for (bool firstFails : {false, true}) {
    Fixture f(false);
    if (firstFails) f.parent->prepareError = ErrPrepareFailed;
    auto target = f.Make();
    ProductRunConfig run;
    EXPECT_ERROR(target->Run(base::Context::Background(), allObservers(), run),
                 ErrLocalAccountTargetUnavailable);
    auto first = target->Prepare(base::Context::Background());
    EXPECT_EQ(bool(first), !firstFails);
    if (firstFails) {
      EXPECT_ERROR(first.error(), ErrPrepareFailed);
    }
    f.parent->prepareError = base::Error();
    EXPECT_ERROR(target->Prepare(base::Context::Background()).error(),
                 ErrLocalAccountTargetUnavailable);
    EXPECT_EQ(f.parent->prepares, 1);
    if (firstFails) continue;
    f.parent->endRun.Notify();
    EXPECT_FALSE(target->Run(base::Context::Background(), allObservers(), run));
    ProductRunConfig again;
    EXPECT_ERROR(target->Run(base::Context::Background(), allObservers(), again),
                 ErrLocalAccountTargetUnavailable);
    EXPECT_FALSE(target->Close());
  }
}

TEST(LocalAccountTarget, RunConfigurationWithReadinessHookIsRefused) {
  Fixture f(false);
  auto target = f.Make();
  ASSERT_VALUE(target->Prepare(base::Context::Background()));
  ProductRunConfig run;
  run.localAccountReady = [](const base::Context&, const std::function<base::Error()>& p) {
    return p();
  };
  EXPECT_ERROR(target->ServeRegistryBootstrap(base::Context::Background(), false, {}, run),
               ErrLocalAccountTargetUnavailable);
  EXPECT_ERROR(target->Run(base::Context::Background(), allObservers(), run),
               ErrLocalAccountTargetUnavailable);
  ProductRunObservers missing = allObservers();
  missing.ready = nullptr;
  ProductRunConfig plain;
  EXPECT_ERROR(target->Run(base::Context::Background(), missing, plain),
               ErrLocalAccountTargetUnavailable);
  // Neither refusal used up the one run.
  f.parent->endRun.Notify();
  EXPECT_FALSE(target->Run(base::Context::Background(), allObservers(), plain));
}

// The product attempt hands its one run configuration to every registry
// setup and to the run: each gets the hook on its own copy.
TEST(LocalAccountTarget, TheCallersRunConfigurationKeepsNoHook) {
  Fixture f(false);
  auto target = f.Make();
  ASSERT_VALUE(target->Prepare(base::Context::Background()));
  ProductRunConfig run;
  EXPECT_FALSE(target->ServeRegistryBootstrap(base::Context::Background(), false, {}, run));
  EXPECT_FALSE(target->ServeRegistryBootstrap(base::Context::Background(), true, {}, run));
  EXPECT_EQ(f.parent->servedWithHook, 2);
  EXPECT_FALSE(run.localAccountReady);
  f.parent->endRun.Notify();
  EXPECT_FALSE(target->Run(base::Context::Background(), allObservers(), run));
  EXPECT_FALSE(f.parent->publishError);
  EXPECT_FALSE(run.localAccountReady);
  EXPECT_FALSE(target->Close());
}

TEST(LocalAccountTarget, SignedInInstallsTheAdmissionInTheProducerPackage) {
  Fixture f(true);
  auto target = f.Make();
  ASSERT_NE(f.scopes.opened, nullptr);
  auto view = ASSERT_VALUE(target->Prepare(base::Context::Background()));
  EXPECT_EQ(view.RunRoot, "/run/producer");
  EXPECT_EQ(f.parent->prepares, 0);
  EXPECT_EQ(f.scopes.producer->prepares, 1);
  ASSERT_NE(f.scopes.producer->admission, nullptr);
  std::ostringstream text;
  text << *target << " / " << *f.scopes.producer->admission;
  EXPECT_EQ(
      text.str(),
      "Telvora local account target [redacted] / Telvora local endpoint admission [redacted]");
}

TEST(LocalAccountTarget, SelectionChangeWhileWaitingForTheGrantFailsPrepare) {
  Fixture f(true);
  f.selection->holdGrant = true;
  auto target = f.Make();
  std::thread changer([&] {
    ASSERT_FALSE(f.selection->grantHeld.Wait(base::Context::Background()));
    f.selection->Change();
  });
  auto got = target->Prepare(base::Context::Background());
  changer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(f.scopes.producer->abandons, 1);
  EXPECT_EQ(f.scopes.producer->admission, nullptr);
  EXPECT_FALSE(target->Close());
  EXPECT_TRUE(f.scopes.opened->closed);
}

TEST(LocalAccountTarget, SelectionChangeAfterPublicationLeavesTheRunGoing) {
  Fixture f(true);
  auto target = f.Make();
  ASSERT_VALUE(target->Prepare(base::Context::Background()));
  ProductRunConfig run;
  base::Error runErr = ErrPrepareFailed;
  std::thread runner(
      [&] { runErr = target->Run(base::Context::Background(), allObservers(), run); });
  ASSERT_FALSE(f.scopes.producer->runPublished.Wait(base::Context::Background()));
  f.selection->Change();
  f.scopes.producer->endRun.Notify();
  runner.join();
  EXPECT_FALSE(f.scopes.producer->publishError);
  EXPECT_FALSE(runErr) << runErr.Message();
  EXPECT_FALSE(target->Close());
}

// A run whose readiness is published from a thread of its own and that ends
// as soon as the publish action has run, while the hook is still finishing.
class publishOnRelayThread : public fakePackage {
 public:
  std::thread relay;
  base::Signal published;
  base::Error hookError;
  base::Error RunProductConnectionObserved(const base::Context& ctx, const ProductRunObservers&,
                                           const ProductRunConfig& run) override {
    relay = std::thread([this, hook = run.localAccountReady, ctx] {
      hookError = hook(ctx, [this] {
        published.Notify();
        return base::Error();
      });
    });
    return published.Wait(ctx);
  }
};

TEST(LocalAccountTarget, RunMayEndWhileReadinessIsStillBeingPublished) {
  Fixture f(false);
  auto package = std::make_shared<publishOnRelayThread>();
  f.parent = package;
  auto target = f.Make();
  ASSERT_VALUE(target->Prepare(base::Context::Background()));
  EXPECT_FALSE(target->Run(base::Context::Background(), allObservers(), ProductRunConfig{}));
  package->relay.join();
  EXPECT_FALSE(package->hookError) << package->hookError.Message();
  EXPECT_FALSE(target->Close());
}

TEST(LocalAccountTarget, ClosedTargetNoLongerOwnsRegistrySetups) {
  Fixture f(true);
  auto target = f.Make();
  auto ctx = base::Context::Background();
  EXPECT_TRUE(registrySetupOwnerCurrent(f.parent.get(), ctx));
  EXPECT_TRUE(registrySetupOwnerCurrent(f.scopes.producer.get(), ctx));
  EXPECT_FALSE(target->Close());
  EXPECT_TRUE(registrySetupOwnerCurrent(f.parent.get(), ctx));
  EXPECT_FALSE(registrySetupOwnerCurrent(f.scopes.producer.get(), ctx));
  EXPECT_TRUE(f.scopes.opened->closed);
}

TEST(LocalAccountTarget, ChangedSelectionEndsRegistrySetupOwnership) {
  Fixture f(true);
  auto target = f.Make();
  f.selection->Change();
  EXPECT_FALSE(registrySetupOwnerCurrent(f.scopes.producer.get(), base::Context::Background()));
  EXPECT_FALSE(target->Close());
}

TEST(LocalAccountTarget, ParentClosingEndsTheTarget) {
  Fixture f(false);
  auto target = f.Make();
  f.parent->producer.cancel();
  EXPECT_ERROR(target->Prepare(base::Context::Background()).error(),
               ErrLocalAccountTargetUnavailable);
  EXPECT_FALSE(target->Close());
}

TEST(LocalAccountTarget, AdmissionWritesOnlyWithItsOwnProof) {
  Fixture f(true);
  auto target = f.Make();
  ASSERT_VALUE(target->Prepare(base::Context::Background()));
  auto admission = f.scopes.producer->admission;
  ASSERT_NE(admission, nullptr);
  auto clock = [] { return base::WallTime(); };
  int writes = 0;
  auto write = [&] {
    ++writes;
    return base::Error();
  };
  auto ctx = base::Context::Background();
  EXPECT_ERROR(
      admission->UseForNewAdmission(ctx, "h.p.s", base::AsBytes("endpoint prooF"), clock, write),
      ErrLocalAccountTargetUnavailable);
  EXPECT_ERROR(
      admission->UseForNewAdmission(ctx, "h.p.x", base::AsBytes("endpoint proof"), clock, write),
      ErrLocalAccountTargetUnavailable);
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(
      admission->UseForNewAdmission(ctx, "h.p.s", base::AsBytes("endpoint proof"), clock, write));
  EXPECT_EQ(writes, 1);
  // Closing the target closes the scope and with it the admission.
  EXPECT_FALSE(target->Close());
  EXPECT_ERROR(
      admission->UseForNewAdmission(ctx, "h.p.s", base::AsBytes("endpoint proof"), clock, write),
      ErrLocalAccountTargetUnavailable);
  EXPECT_EQ(writes, 1);
}

TEST(LocalAccountTarget, CloseWaitsForBegunOperations) {
  Fixture f(true);
  f.selection->holdGrant = true;
  auto target = f.Make();
  base::Error prepareErr;
  std::thread preparer([&] {
    auto got = target->Prepare(base::Context::Background());
    prepareErr = got ? base::Error() : got.error();
  });
  ASSERT_FALSE(f.selection->grantHeld.Wait(base::Context::Background()));
  // Close cancels the target's context, which ends the held grant request,
  // and returns only after Prepare has counted its use back.
  EXPECT_FALSE(target->Close());
  EXPECT_EQ(f.scopes.producer->abandons, 1);
  preparer.join();
  EXPECT_TRUE(prepareErr);
}

TEST(LocalAccountTarget, AnObserverThatRefusesEndsTheRun) {
  const base::Error refused = base::Error::Fixed("observer refused");
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    Fixture f(false);
    auto target = f.Make();
    ASSERT_VALUE(target->Prepare(base::Context::Background()));
    ProductRunObservers observers = allObservers();
    (which == 0 ? observers.relayOpened : observers.routePublished) = [&] { return refused; };
    EXPECT_ERROR(target->Run(base::Context::Background(), observers, ProductRunConfig{}), refused);
    EXPECT_FALSE(target->Close());
  }
}

}  // namespace
}  // namespace cspsessionhosts
