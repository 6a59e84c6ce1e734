#include "companion/cspsessionhosts/product_run_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "companion/csplocalaccess/presentation_card.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_startup_tracker.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr std::int64_t kStartMS = 1798372800000;  // 2026-12-27T12:00:00Z
const cspcompanionrecords::MaintenanceInstant kStart{milliseconds(kStartMS)};

base::WallTime Wall(cspcompanionrecords::MaintenanceInstant t) {
  return base::WallTime::FromUnixMillis(floor<milliseconds>(t).time_since_epoch().count());
}

LocalJoinConsent JoinAnswer(std::string text) {
  return [text](const base::Context&, const JoinConsentPrompt&) {
    return std::tuple<std::string, std::string, bool, base::Error>{text, "sas", true, {}};
  };
}
LocalLoginConsent LoginAnswer(bool allow) {
  return [allow](const base::Context&, const LoginConsentPrompt&) {
    return std::tuple<bool, base::Error>{allow, {}};
  };
}
cspapplication::MediaSignalHandler Media() {
  return [](const base::Context&, const cspapplication::ChannelKey&,
            const cspapplication::MediaSignalRequest&) -> base::Result<base::Bytes> {
    return base::Bytes{1};
  };
}

class ProductRunConfigTest : public testing::Test {
 protected:
  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(5 * 3600 * 1000000000LL);
  std::shared_ptr<linkapi::Caller> caller = std::make_shared<testkit::FakeNativeCaller>("session");

  base::Result<ProductRunConfig> Plain(cspcompanionrecords::MaintenanceInstant at,
                                       cspcompanionrecords::MaintenanceInstant until) {
    return newMaintenanceProductRunConfigOn(clock, at, until, JoinAnswer("join"), LoginAnswer(true),
                                            caller);
  }
};

TEST_F(ProductRunConfigTest, PlainConstructorHoldsGrantConsentsLifetimeAndScope) {
  auto cfg = ASSERT_VALUE(newMaintenanceProductRunConfigOn(clock, kStart + 400us, kStart + 2h,
                                                           JoinAnswer("join"), LoginAnswer(true),
                                                           caller, {Media()}));
  EXPECT_EQ(cfg.Consent.CanonicalGrant, maintenanceCanonicalGrant());
  EXPECT_EQ(cfg.Consent.AuthorizedAt, Wall(kStart));
  EXPECT_EQ(cfg.Consent.AuthorizationExpiry, Wall(kStart + 2h));
  EXPECT_EQ(std::get<0>(cfg.ConfirmJoin(base::Context::Background(), {})), "join");
  EXPECT_TRUE(std::get<0>(cfg.ConfirmLogin(base::Context::Background(), {})));
  EXPECT_EQ(cfg.Caller, caller);
  EXPECT_TRUE(cfg.mediaSignal);
  ASSERT_TRUE(cfg.lifetime);
  EXPECT_EQ(cfg.lifetime->Remaining(), 2h);
  EXPECT_FALSE(cfg.confirmationFactory);
  EXPECT_FALSE(cfg.startup || cfg.startupAttempt || cfg.ObserveControllerPresentation ||
               cfg.localAccountReady);
  EXPECT_TRUE(cfg.connectionReceiptDirectory.empty());
  // The native scope was bound from the reduced window and this lifetime.
  EXPECT_TRUE(cfg.nativeScope.Matches(cfg.lifetime, Wall(kStart), Wall(kStart + 2h)));
  EXPECT_TRUE(cfg.MaintenanceScopeBinding().has_value());
  // Copies share the lifetime, so they run out together.
  ProductRunConfig copy = cfg;
  clock->Advance(2h);
  EXPECT_FALSE(copy.lifetime->RemainingChecked());
  EXPECT_FALSE(cfg.lifetime->RemainingChecked());
}

TEST_F(ProductRunConfigTest, PlainConstructorRefusals) {
  struct Case {
    const char* name;
    cspcompanionrecords::MaintenanceInstant until;
    LocalJoinConsent join;
    LocalLoginConsent login;
    std::shared_ptr<linkapi::Caller> caller;
    std::vector<cspapplication::MediaSignalHandler> media;
  };
  const Case cases[] = {
      {"window of 5 s", kStart + 5s, JoinAnswer("j"), LoginAnswer(true), caller, {}},
      {"window over 8 h", kStart + 8h + 1ms, JoinAnswer("j"), LoginAnswer(true), caller, {}},
      {"no Join consent", kStart + 1h, nullptr, LoginAnswer(true), caller, {}},
      {"no Login consent", kStart + 1h, JoinAnswer("j"), nullptr, caller, {}},
      {"no caller", kStart + 1h, JoinAnswer("j"), LoginAnswer(true), nullptr, {}},
      {"two media handlers",
       kStart + 1h,
       JoinAnswer("j"),
       LoginAnswer(true),
       caller,
       {Media(), Media()}},
  };
  for (const auto& c : cases) {
    EXPECT_RESULT_ERROR(newMaintenanceProductRunConfigOn(clock, kStart, c.until, c.join, c.login,
                                                         c.caller, c.media),
                        ErrMaintenanceProductPolicy)
        << c.name;
    EXPECT_RESULT_ERROR(
        NewMaintenanceProductRunConfig(kStart, c.until, c.join, c.login, c.caller, c.media),
        ErrMaintenanceProductPolicy)
        << c.name;
  }
  // A clock without a usable reading gives no lifetime.
  clock->SetFailing(true);
  EXPECT_RESULT_ERROR(Plain(kStart, kStart + 1h), ErrMaintenanceLifetime);
}

TEST_F(ProductRunConfigTest, FactoryIsCalledWithReducedTimesAfterTheLifetimeStarted) {
  std::vector<
      std::pair<cspcompanionrecords::MaintenanceInstant, cspcompanionrecords::MaintenanceInstant>>
      calls;
  MaintenanceConfirmationFactory factory =
      [&](cspcompanionrecords::MaintenanceInstant at,
          cspcompanionrecords::MaintenanceInstant until) -> base::Result<MaintenanceConfirmations> {
    calls.emplace_back(at, until);
    clock->Advance(1min);  // the person's dialog takes a while to build
    return MaintenanceConfirmations{JoinAnswer("factory"), LoginAnswer(false)};
  };
  auto cfg = ASSERT_VALUE(newMaintenanceProductRunConfigWithConfirmationFactoryOn(
      clock, kStart + 700us, kStart + 1h + 300us, factory, caller, {Media()}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, kStart);
  EXPECT_EQ(calls[0].second, kStart + 1h);
  EXPECT_EQ(std::get<0>(cfg.ConfirmJoin(base::Context::Background(), {})), "factory");
  EXPECT_FALSE(std::get<0>(cfg.ConfirmLogin(base::Context::Background(), {})));
  EXPECT_TRUE(cfg.confirmationFactory);
  EXPECT_TRUE(cfg.mediaSignal);
  // The lifetime counted while the factory ran.
  EXPECT_EQ(cfg.lifetime->Remaining(), 59min);
  EXPECT_TRUE(cfg.nativeScope.Matches(cfg.lifetime, Wall(kStart), Wall(kStart + 1h)));
  EXPECT_TRUE(cfg.MaintenanceScopeBinding().has_value());
}

TEST_F(ProductRunConfigTest, FactoryConstructorRefusals) {
  auto good =
      [](cspcompanionrecords::MaintenanceInstant,
         cspcompanionrecords::MaintenanceInstant) -> base::Result<MaintenanceConfirmations> {
    return MaintenanceConfirmations{JoinAnswer("j"), LoginAnswer(true)};
  };
  struct Case {
    const char* name;
    cspcompanionrecords::MaintenanceInstant until;
    MaintenanceConfirmationFactory factory;
    std::shared_ptr<linkapi::Caller> caller;
    std::vector<cspapplication::MediaSignalHandler> media;
    base::Error want;
  };
  const Case cases[] = {
      {"window of 5 s", kStart + 5s, good, caller, {}, ErrMaintenanceConfirmationFactory},
      {"no factory", kStart + 1h, nullptr, caller, {}, ErrMaintenanceConfirmationFactory},
      {"no caller", kStart + 1h, good, nullptr, {}, ErrMaintenanceConfirmationFactory},
      {"two media handlers",
       kStart + 1h,
       good,
       caller,
       {Media(), Media()},
       ErrMaintenanceConfirmationFactory},
      {"factory fails",
       kStart + 1h,
       [](cspcompanionrecords::MaintenanceInstant, cspcompanionrecords::MaintenanceInstant)
           -> base::Result<MaintenanceConfirmations> { return base::Fail("dialog unavailable"); },
       caller,
       {},
       ErrMaintenanceConfirmationBinding},
      {"factory returns only the Join consent",
       kStart + 1h,
       [](cspcompanionrecords::MaintenanceInstant,
          cspcompanionrecords::MaintenanceInstant) -> base::Result<MaintenanceConfirmations> {
         return MaintenanceConfirmations{JoinAnswer("j"), nullptr};
       },
       caller,
       {},
       ErrMaintenanceConfirmationBinding},
      {"factory returns only the Login consent",
       kStart + 1h,
       [](cspcompanionrecords::MaintenanceInstant,
          cspcompanionrecords::MaintenanceInstant) -> base::Result<MaintenanceConfirmations> {
         return MaintenanceConfirmations{nullptr, LoginAnswer(true)};
       },
       caller,
       {},
       ErrMaintenanceConfirmationBinding},
      // The factory outlived the whole window.
      {"lifetime gone after the factory",
       kStart + 10s,
       [this](cspcompanionrecords::MaintenanceInstant,
              cspcompanionrecords::MaintenanceInstant) -> base::Result<MaintenanceConfirmations> {
         clock->Advance(10s);
         return MaintenanceConfirmations{JoinAnswer("j"), LoginAnswer(true)};
       },
       caller,
       {},
       cspcontinuous::ErrLifetimeExpired},
  };
  for (const auto& c : cases) {
    EXPECT_RESULT_ERROR(newMaintenanceProductRunConfigWithConfirmationFactoryOn(
                            clock, kStart, c.until, c.factory, c.caller, c.media),
                        c.want)
        << c.name;
  }
}

TEST_F(ProductRunConfigTest, RebaseKeepsTheLifetimeObjectAndTheCarriedFields) {
  auto cfg = ASSERT_VALUE(Plain(kStart, kStart + 30min));
  auto tracker = std::make_shared<testkit::FakeStartupTracker>();
  cfg = cfg.WithStartupProgress(tracker);
  cfg.startupAttempt = tracker->BeginFake([] {});
  cfg = ASSERT_VALUE(cfg.WithConnectionReceiptDirectory("/var/lib/receipts"));
  int observed = 0, disconnected = 0;
  cfg.ObserveControllerPresentation = [&](const csplocalaccess::PresentationNotice&) {
    ++observed;
  };
  cfg.externalAuthenticated = [] { return base::Error(); };
  cfg.externalDisconnected = [&] { ++disconnected; };
  cfg.localAccountReady = [](const base::Context&, const std::function<base::Error()>& publish) {
    return publish();
  };
  clock->Advance(20min);

  const cspcompanionrecords::MaintenanceInstant registryNow = kStart + 3h;
  auto rebased = ASSERT_VALUE(cfg.rebaseMaintenanceRegistryTime(registryNow));
  EXPECT_EQ(rebased.Consent.AuthorizedAt, Wall(registryNow));
  EXPECT_EQ(rebased.Consent.AuthorizationExpiry, Wall(registryNow + 10min));
  EXPECT_EQ(rebased.lifetime, cfg.lifetime);
  // The scope is bound to the same lifetime object and the new window, so it
  // is still the configuration's current scope.
  EXPECT_TRUE(
      rebased.nativeScope.Matches(cfg.lifetime, Wall(registryNow), Wall(registryNow + 10min)));
  EXPECT_TRUE(rebased.MaintenanceScopeBinding().has_value());
  EXPECT_EQ(rebased.startup, cfg.startup);
  EXPECT_EQ(rebased.startupAttempt, cfg.startupAttempt);
  EXPECT_EQ(rebased.connectionReceiptDirectory, "/var/lib/receipts");
  EXPECT_EQ(rebased.Caller, caller);
  EXPECT_EQ(std::get<0>(rebased.ConfirmJoin(base::Context::Background(), {})), "join");
  rebased.ObserveControllerPresentation({});
  rebased.externalDisconnected();
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(disconnected, 1);
  EXPECT_TRUE(rebased.externalAuthenticated && rebased.localAccountReady);
  // The original is untouched.
  EXPECT_EQ(cfg.Consent.AuthorizedAt, Wall(kStart));
}

TEST_F(ProductRunConfigTest, RebaseRebuildsThroughARecordedFactory) {
  std::vector<
      std::pair<cspcompanionrecords::MaintenanceInstant, cspcompanionrecords::MaintenanceInstant>>
      calls;
  auto cfg = ASSERT_VALUE(newMaintenanceProductRunConfigWithConfirmationFactoryOn(
      clock, kStart, kStart + 1h,
      [&](cspcompanionrecords::MaintenanceInstant at,
          cspcompanionrecords::MaintenanceInstant until) -> base::Result<MaintenanceConfirmations> {
        calls.emplace_back(at, until);
        return MaintenanceConfirmations{JoinAnswer("call " + std::to_string(calls.size())),
                                        LoginAnswer(true)};
      },
      caller, {Media()}));
  clock->Advance(50min);
  const cspcompanionrecords::MaintenanceInstant registryNow = kStart + 2h;
  auto rebased = ASSERT_VALUE(cfg.rebaseMaintenanceRegistryTime(registryNow));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, registryNow);
  EXPECT_EQ(calls[1].second, registryNow + 10min);
  EXPECT_EQ(std::get<0>(rebased.ConfirmJoin(base::Context::Background(), {})), "call 2");
  EXPECT_TRUE(rebased.confirmationFactory && rebased.mediaSignal);
  EXPECT_EQ(rebased.lifetime, cfg.lifetime);
}

TEST_F(ProductRunConfigTest, RebaseRefusals) {
  EXPECT_RESULT_ERROR(ProductRunConfig{}.rebaseMaintenanceRegistryTime(kStart),
                      ErrOriginalMaintenanceLifetime);
  auto cfg = ASSERT_VALUE(Plain(kStart, kStart + 1h));
  // Less than the shortest window left.
  clock->Advance(1h - 5s);
  EXPECT_RESULT_ERROR(cfg.rebaseMaintenanceRegistryTime(kStart + 2h), ErrMaintenanceProductPolicy);
  // A registry time at the end of the instant's range leaves no room for the window.
  EXPECT_RESULT_ERROR(
      cfg.rebaseMaintenanceRegistryTime(cspcompanionrecords::MaintenanceInstant::max()),
      ErrMaintenanceProductPolicy);
  clock->Advance(5s);
  EXPECT_RESULT_ERROR(cfg.rebaseMaintenanceRegistryTime(kStart + 2h),
                      cspcontinuous::ErrLifetimeExpired);
}

TEST_F(ProductRunConfigTest, StartupProgressLeavesTheOriginalUnchanged) {
  auto cfg = ASSERT_VALUE(Plain(kStart, kStart + 1h));
  auto tracker = std::make_shared<testkit::FakeStartupTracker>();
  auto tracked = cfg.WithStartupProgress(tracker);
  EXPECT_EQ(tracked.startup, tracker);
  EXPECT_FALSE(cfg.startup);
  EXPECT_EQ(tracked.lifetime, cfg.lifetime);
}

TEST_F(ProductRunConfigTest, ReceiptDirectoryMustBeAbsoluteAndClean) {
  auto cfg = ASSERT_VALUE(Plain(kStart, kStart + 1h));
  for (const char* ok : {"/", "/var/lib/receipts", "/a.b/c..d/.e"}) {
    auto got = cfg.WithConnectionReceiptDirectory(ok);
    ASSERT_TRUE(got) << ok;
    EXPECT_EQ(got->connectionReceiptDirectory, ok);
  }
  for (const char* bad : {"", "receipts", "./receipts", "/var/receipts/", "/var//receipts",
                          "/var/./receipts", "/var/../receipts", "/..", "//"}) {
    EXPECT_RESULT_ERROR(cfg.WithConnectionReceiptDirectory(bad), ErrConnectionReceiptDirectory)
        << bad;
  }
  EXPECT_TRUE(cfg.connectionReceiptDirectory.empty());
}

// A native-session owner: it hands out closable scope callers and keeps the
// binding it was asked for.
struct ScopedCaller : linkapi::Caller, cspcompanionrecords::maintenanceScopeCallerCloser {
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view,
                                 linkapi::SystemTime, std::string_view) override {
    return std::string();
  }
  void Close() override { ++closes; }
  int closes = 0;
};
struct ScopeOwner : linkapi::Caller, cspcompanionrecords::maintenanceScopeCallerFactory {
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view,
                                 linkapi::SystemTime, std::string_view) override {
    return std::string();
  }
  std::pair<std::shared_ptr<linkapi::Caller>, base::Error> NewMaintenanceScopeCaller(
      const cspcompanionrecords::MaintenanceScopeBinding& binding) override {
    asked = binding;
    return {made, {}};
  }
  std::shared_ptr<ScopedCaller> made = std::make_shared<ScopedCaller>();
  cspcompanionrecords::MaintenanceScopeBinding asked;
};

TEST_F(ProductRunConfigTest, TheScopeBelongsToItsConfigurationAndItsOwnedCallerToTheRun) {
  auto owner = std::make_shared<ScopeOwner>();
  auto cfg = ASSERT_VALUE(newMaintenanceProductRunConfigOn(
      clock, kStart, kStart + 1h, JoinAnswer("join"), LoginAnswer(true), owner));
  auto run = ASSERT_VALUE(cfg.withOwnedMaintenanceScopeCaller());
  EXPECT_EQ(run.config.Caller, owner->made);
  EXPECT_EQ(cfg.Caller, owner);
  EXPECT_TRUE(owner->asked.Matches(cfg.lifetime, Wall(kStart), Wall(kStart + 1h)));
  EXPECT_EQ(run.config.lifetime, cfg.lifetime);
  run.cleanup();
  run.cleanup();
  EXPECT_EQ(owner->made->closes, 1);

  // A caller without the factory: the configuration as it is.
  auto plain = ASSERT_VALUE(Plain(kStart, kStart + 1h).value().withOwnedMaintenanceScopeCaller());
  EXPECT_EQ(plain.config.Caller, caller);
  plain.cleanup();

  // Another lifetime object or other consent times: the scope is no longer
  // this configuration's, and no caller is made for it.
  ProductRunConfig changed = cfg;
  changed.lifetime = ASSERT_VALUE(cspcontinuous::newLimit(clock, 1h));
  EXPECT_RESULT_ERROR(changed.MaintenanceScopeBinding(),
                      cspcompanionrecords::ErrMaintenanceScopePolicyChanged);
  EXPECT_RESULT_ERROR(changed.withOwnedMaintenanceScopeCaller(),
                      cspcompanionrecords::ErrMaintenanceScopePolicyChanged);
  changed = cfg;
  changed.Consent.AuthorizationExpiry = Wall(kStart + 2h);
  EXPECT_RESULT_ERROR(changed.MaintenanceScopeBinding(),
                      cspcompanionrecords::ErrMaintenanceScopePolicyChanged);
  EXPECT_EQ(owner->made->closes, 1);
}

TEST_F(ProductRunConfigTest, ExternalObserversComeInPairs) {
  auto cfg = ASSERT_VALUE(Plain(kStart, kStart + 1h));
  int authenticated = 0, disconnected = 0;
  const std::function<base::Error()> onAuthenticated = [&] {
    ++authenticated;
    return base::Error();
  };
  const std::function<void()> onDisconnected = [&] { ++disconnected; };
  EXPECT_RESULT_ERROR(cfg.WithExternalApplicationLifecycle(onAuthenticated, nullptr),
                      cspcompanionrecords::ErrExternalLifecycleObserversRequired);
  EXPECT_RESULT_ERROR(cfg.WithExternalApplicationLifecycle(nullptr, onDisconnected),
                      cspcompanionrecords::ErrExternalLifecycleObserversRequired);
  auto observed =
      ASSERT_VALUE(cfg.WithExternalApplicationLifecycle(onAuthenticated, onDisconnected));
  EXPECT_FALSE(cfg.externalAuthenticated || cfg.externalDisconnected);
  EXPECT_FALSE(observed.observeExternalApplication(
      [](const cspcompanionrecords::ExternalAuthentication& authenticate) {
        EXPECT_FALSE(authenticate());
        EXPECT_FALSE(authenticate());
        return base::Error();
      }));
  EXPECT_EQ(authenticated, 1);
  EXPECT_EQ(disconnected, 1);

  ProductRunConfig half = cfg;
  half.externalAuthenticated = onAuthenticated;
  bool ran = false;
  EXPECT_ERROR(
      half.observeExternalApplication([&](const cspcompanionrecords::ExternalAuthentication&) {
        ran = true;
        return base::Error();
      }),
      cspcompanionrecords::ErrExternalLifecycleUnavailable);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace cspsessionhosts
