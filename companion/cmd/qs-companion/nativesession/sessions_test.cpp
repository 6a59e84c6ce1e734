#include "companion/cmd/qs-companion/nativesession/sessions.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testing/manual_clock.h"
#include "base/worker_pool.h"
#include "companion/cmd/qs-companion/nativesession/nativesession_testing.h"
#include "companion/cspcontinuous/limit.h"
#include "testkit/error_assert.h"
#include "testkit/fake_product_console.h"

namespace nativesession {
namespace {

using cspapplicationruntime::NativeSessionBinding;
using testing::CorePackage;
using testing::kNowMS;
using testing::Request;
using testing::RequestSpec;
using testing::SystemTimeOfMS;

const base::WallTime kExpiry = base::WallTime::FromUnixMillis(kNowMS + 3'600'000);
const base::Error ErrCoreClose = base::Error::Fixed("test core close failed");

std::string ErrorText(const base::Result<std::string>& r) {
  return r ? "no error" : r.error().Message();
}

// The real dispatcher, whose Close reports a failure once it has closed.
class failingClose final : public e2ee::ProcessDispatcher {
 public:
  explicit failingClose(std::shared_ptr<e2ee::ProcessDispatcher> inner)
      : inner_(std::move(inner)) {}
  base::Result<std::string> Dispatch(const base::Context& ctx, std::string_view request) override {
    return inner_->Dispatch(ctx, request);
  }
  base::Error Close() override {
    (void)inner_->Close();
    return ErrCoreClose;
  }
  base::Error CloseOwnedJobs() override { return Close(); }
  base::Result<std::string> LocalControl(const base::Context& ctx, std::string_view key) override {
    return inner_->LocalControl(ctx, key);
  }
  void SetLocalOutput(std::shared_ptr<e2ee::LocalTextWriter> writer) override {
    inner_->SetLocalOutput(std::move(writer));
  }

 private:
  std::shared_ptr<e2ee::ProcessDispatcher> inner_;
};

// Committed sessions' bindings over one set of clocks and contexts.
struct Bindings {
  base::ManualContinuousClock continuous;
  base::WorkerPool workers{1, 2};
  base::CancelableContext start = base::WithCancel(base::Context::Background());
  base::CancelableContext operations = base::WithCancel(base::Context::Background());
  std::shared_ptr<base::Signal> boot = std::make_shared<base::Signal>();
  std::shared_ptr<cspcontinuous::Limit> lifetime = *cspcontinuous::NewLimit(std::chrono::hours(8));

  ~Bindings() {
    start.cancel();
    operations.cancel();
  }
  NativeSessionBinding Make(const std::string& id, base::WallTime expiry = kExpiry) {
    cspapplicationruntime::NativeSessionBindingConfig c;
    c.SessionID = id;
    c.ExpiresAt = expiry;
    c.Now = [] { return testing::kNow; };
    c.Start = start.ctx;
    c.Operations = operations.ctx;
    c.Lifetime = lifetime;
    c.BootDone = boot;
    c.Rights = {cspapplicationruntime::NoCustomerRuntime{}, cspapplicationruntime::NoLocalAccess{}};
    c.Services = {&continuous.Timers(), &workers};
    auto b = cspapplicationruntime::NewNativeSessionBinding(c);
    EXPECT_TRUE(b) << testkit::ErrorOf(b);
    return b ? *b : NativeSessionBinding();
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  base::Result<std::string> Send(linkapi::Caller& caller, RequestSpec r) {
    return caller.Call(base::Context::Background(), r.requestID, r.category,
                       SystemTimeOfMS(r.deadlineMS), Request(r));
  }
  RequestSpec Next(const std::string& session = testing::kSession) {
    RequestSpec r;
    r.session = session;
    r.messageID = "m-" + std::to_string(++sequence_);
    return r;
  }

  CorePackage pkg;
  Bindings bindings;
  int sequence_ = 0;
};

TEST_F(RegistryTest, RoutesOnlyToBoundSessions) {
  auto registry = productNativeSessions::New(pkg.Config());
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Send(*registry, Next())), ErrSessionUnavailable))
      << "never bound";
  NativeSessionBinding binding = bindings.Make(testing::kSession);
  ASSERT_FALSE(registry->BindNativeSession(binding));
  auto answer = Send(*registry, Next());
  ASSERT_TRUE(answer) << ErrorText(answer);
  EXPECT_NE(answer->find("\"operation\":\"system.info\""), std::string::npos);

  // The request check's own text, and the caller keeps running.
  RequestSpec bad = Next();
  bad.messageSession = "other";
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Send(*registry, bad)), ErrCompanionBinding));
  bad = Next();
  bad.arguments = "null";
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Send(*registry, bad)), ErrArguments));
  EXPECT_TRUE(Send(*registry, Next())) << "no caller was ended";

  // The same binding object again, another one, another expiry.
  EXPECT_FALSE(registry->BindNativeSession(binding));
  EXPECT_TRUE(testkit::IsError(registry->BindNativeSession(bindings.Make(testing::kSession)),
                               ErrWindowChanged));
  EXPECT_TRUE(
      testkit::IsError(registry->BindNativeSession(bindings.Make(
                           testing::kSession, base::WallTime::FromUnixMillis(kNowMS + 60'000))),
                       ErrWindowChanged));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->BulkRoots(testing::kSession, kExpiry)),
                               ErrWindowChanged))
      << "an unbound request for a bound session";

  // Closed: retired for good.
  EXPECT_FALSE(registry->CloseSessionAndWait(testing::kSession));
  EXPECT_TRUE(testkit::IsError(registry->BindNativeSession(binding), ErrSessionRetired));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Send(*registry, Next())), ErrSessionUnavailable));
  EXPECT_FALSE(registry->Close());
  EXPECT_TRUE(
      testkit::IsError(registry->BindNativeSession(bindings.Make("s-2")), ErrSessionsUnavailable));
}

TEST_F(RegistryTest, TheTemplateExpiryBoundsEverySession) {
  productNativeCallerConfig c = pkg.Config();
  c.ExpiresAt = kExpiry;
  auto registry = productNativeSessions::New(c);
  EXPECT_TRUE(testkit::IsError(registry->BindNativeSession(bindings.Make(
                                   "s-late", base::WallTime::FromUnixMillis(kNowMS + 3'600'001))),
                               ErrWindowRejected));
  EXPECT_FALSE(registry->BindNativeSession(bindings.Make("s-equal", kExpiry)));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->BulkRoots("s-zero", base::WallTime())),
                               ErrWindowRejected));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->BulkRoots("", kExpiry)), ErrBulkSession));
  EXPECT_FALSE(registry->Close());
}

TEST_F(RegistryTest, EveryCloserOfOneSessionGetsTheSameError) {
  productNativeCallerConfig c = pkg.Config();
  c.Start = [](std::string_view python, std::string_view core,
               std::string_view file) -> base::Result<std::shared_ptr<e2ee::ProcessDispatcher>> {
    auto d = e2ee::startProcessDispatcher(python, core, file);
    if (!d) return base::Fail(d.error());
    return std::shared_ptr<e2ee::ProcessDispatcher>(std::make_shared<failingClose>(*d));
  };
  auto registry = productNativeSessions::New(c);
  ASSERT_FALSE(registry->BindNativeSession(bindings.Make(testing::kSession)));
  ASSERT_TRUE(Send(*registry, Next()));
  auto first = std::async(std::launch::async,
                          [&] { return registry->CloseSessionAndWait(testing::kSession); });
  auto second = std::async(std::launch::async,
                           [&] { return registry->CloseSessionAndWait(testing::kSession); });
  base::Error a = first.get(), b = second.get();
  EXPECT_TRUE(testkit::IsError(a, ErrCoreClose)) << a;
  EXPECT_TRUE(testkit::IsError(b, ErrCoreClose)) << b;
  EXPECT_TRUE(testkit::IsError(registry->Close(), ErrCoreClose))
      << "joined into the registry's close";
  EXPECT_TRUE(testkit::IsError(registry->Close(), ErrCoreClose)) << "the same result again";
}

TEST_F(RegistryTest, AnExpiredScopeEndsItsRunningSession) {
  auto registry = productNativeSessions::New(pkg.Config());
  auto scope =
      std::make_shared<testkit::FakeMaintenanceScope>(kExpiry, [] { return testing::kNow; });
  auto child = registry->NewMaintenanceScopeCaller(scope);
  ASSERT_TRUE(child) << testkit::ErrorOf(child);
  ASSERT_TRUE((*child)->BulkRoots(testing::kSession, kExpiry)) << "makes the session's caller";
  EXPECT_TRUE(Send(**child, Next()));
  scope->Expire();
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Send(**child, Next())), ErrCallBinding))
      << "no time any more";
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf((*child)->BulkRoots("s-2", kExpiry)),
                               testkit::FakeMaintenanceScope::ErrExpired));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->NewMaintenanceScopeCaller(scope)),
                               testkit::FakeMaintenanceScope::ErrExpired));
  EXPECT_TRUE(testkit::IsError((*child)->Close(), ErrRoutingBindingChanged))
      << "the request ended the session's caller";
  EXPECT_FALSE(registry->Close());
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(registry->NewMaintenanceScopeCaller(
          std::make_shared<testkit::FakeMaintenanceScope>(kExpiry, [] { return testing::kNow; }))),
      ErrScopeUnavailable));
}

TEST_F(RegistryTest, OneActionConfirmationAtATimeAcrossScopes) {
  auto registry = productNativeSessions::New(pkg.Config());
  auto child = registry->NewMaintenanceScopeCaller(
      std::make_shared<testkit::FakeMaintenanceScope>(kExpiry, [] { return testing::kNow; }));
  ASSERT_TRUE(child);
  ASSERT_FALSE(registry->TakeActionSlot(base::Context::Background()));
  auto waiting = base::WithCancel(base::Context::Background());
  auto second =
      std::async(std::launch::async, [&] { return (*child)->TakeActionSlot(waiting.ctx); });
  waiting.cancel();
  EXPECT_TRUE(testkit::IsError(second.get(), base::ErrCanceled)) << "the token is taken";
  registry->GiveActionSlot();
  EXPECT_FALSE((*child)->TakeActionSlot(base::Context::Background()));
  auto third = std::async(std::launch::async,
                          [&] { return registry->TakeActionSlot(base::Context::Background()); });
  EXPECT_FALSE(registry->Close());
  EXPECT_TRUE(testkit::IsError(third.get(), ErrSessionsUnavailable))
      << "a closing registry gives up";
  EXPECT_FALSE((*child)->Close());
}

// Closing the registry while sessions close on their own: each shutdown
// happens once and every closer sees its result.
TEST_F(RegistryTest, CloseRacesCloseSessionAndWait) {
  constexpr int kSessions = 4;
  auto registry = productNativeSessions::New(pkg.Config());
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s-" + std::to_string(i);
    ASSERT_TRUE(registry->BulkRoots(id, kExpiry)) << "starts the core";
  }
  std::vector<std::future<base::Error>> closers;
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  for (int i = 0; i < kSessions; ++i) {
    closers.push_back(std::async(std::launch::async, [&, i] {
      ready.wait();
      return registry->CloseSessionAndWait("s-" + std::to_string(i));
    }));
  }
  auto whole = std::async(std::launch::async, [&] {
    ready.wait();
    return registry->Close();
  });
  go.set_value();
  for (auto& c : closers) EXPECT_FALSE(c.get());
  EXPECT_FALSE(whole.get());
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(
        testkit::IsError(testkit::ErrorOf(registry->BulkRoots("s-" + std::to_string(i), kExpiry)),
                         ErrSessionsUnavailable));
  }
  EXPECT_TRUE(testing::Names(pkg.runRoot).empty()) << "every session directory is gone";
}

}  // namespace
}  // namespace nativesession
