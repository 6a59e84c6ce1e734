#include "companion/cspcompanionrecords/maintenance_scope_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

using namespace std::chrono_literals;

const base::WallTime kAuthorizedAt = base::WallTime::FromUnixMillis(1767225600000);
const base::WallTime kExpiry = *kAuthorizedAt.Add(2h);

class MaintenanceScopeTest : public ::testing::Test {
 protected:
  std::shared_ptr<cspcontinuous::Limit> Lifetime(base::Duration d = 2h) {
    auto limit = cspcontinuous::newLimit(clock, d);
    EXPECT_TRUE(limit.has_value());
    return limit.value_or(nullptr);
  }
  MaintenanceScopeBinding Bind() {
    lifetime = Lifetime();
    auto b = newMaintenanceScopeBinding(kAuthorizedAt, kExpiry, lifetime, clock);
    EXPECT_TRUE(b.has_value()) << testkit::ErrorOf(b);
    return b.value_or(MaintenanceScopeBinding());
  }

  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(5'000'000'000);
  std::shared_ptr<cspcontinuous::Limit> lifetime;
};

TEST_F(MaintenanceScopeTest, AWindowWithoutLengthOrPartsIsUnavailable) {
  EXPECT_RESULT_ERROR(newMaintenanceScopeBinding(kAuthorizedAt, kAuthorizedAt, Lifetime(), clock),
                      ErrMaintenanceScopeUnavailable);
  EXPECT_RESULT_ERROR(newMaintenanceScopeBinding(base::WallTime(), kExpiry, Lifetime(), clock),
                      ErrMaintenanceScopeUnavailable);
  EXPECT_RESULT_ERROR(newMaintenanceScopeBinding(kAuthorizedAt, kExpiry, nullptr, clock),
                      ErrMaintenanceScopeUnavailable);
  const MaintenanceScopeBinding none;
  EXPECT_ERROR(none.Validate(), ErrMaintenanceScopeUnavailable);
  EXPECT_TRUE(none.Now().IsZero());
}

TEST_F(MaintenanceScopeTest, RunsOnTheContinuousClockUntilTheWindowHasPassed) {
  const MaintenanceScopeBinding scope = Bind();
  EXPECT_FALSE(scope.Validate());
  EXPECT_EQ(scope.Now(), kAuthorizedAt);
  clock->Advance(90min);
  EXPECT_EQ(scope.Now(), *kAuthorizedAt.Add(90min));
  auto values = ASSERT_VALUE(scope.LocalValues());
  EXPECT_EQ(values.expiry, kExpiry);
  EXPECT_EQ(values.clock(), *kAuthorizedAt.Add(90min));

  clock->Advance(30min);
  EXPECT_ERROR(scope.Validate(), cspcontinuous::ErrLifetimeExpired);
  EXPECT_TRUE(scope.Now().IsZero());
  EXPECT_RESULT_ERROR(scope.LocalValues(), cspcontinuous::ErrLifetimeExpired);
  EXPECT_TRUE(values.clock().IsZero());
}

TEST_F(MaintenanceScopeTest, AClockThatFailsEndsTheScope) {
  const MaintenanceScopeBinding scope = Bind();
  clock->SetFailing(true);
  EXPECT_ERROR(scope.Validate(), cspcontinuous::ErrClockUnavailable);
  clock->SetFailing(false);
  EXPECT_ERROR(scope.Validate(), cspcontinuous::ErrClockUnavailable);  // for good
}

TEST_F(MaintenanceScopeTest, PrintsOnlyTheFixedTextAndRefusesJSON) {
  const MaintenanceScopeBinding scope = Bind();
  std::ostringstream streamed;
  streamed << scope;
  EXPECT_EQ(streamed.str(), "Telvora maintenance scope [local]");
  EXPECT_EQ(::testing::PrintToString(scope), "Telvora maintenance scope [local]");
  EXPECT_EQ(scope.String(), "Telvora maintenance scope [local]");
  EXPECT_EQ(scope.GoString(), "Telvora maintenance scope [local]");
  EXPECT_RESULT_ERROR(scope.MarshalJSON(), ErrMaintenanceScopeNotSerializable);
  EXPECT_RESULT_ERROR(MaintenanceScopeBinding().MarshalJSON(), ErrMaintenanceScopeNotSerializable);
}

TEST_F(MaintenanceScopeTest, ABindingBelongsToItsConfigurationOnly) {
  const MaintenanceScopeBinding scope = Bind();
  const auto same = currentMaintenanceScopeBinding(scope, lifetime, kAuthorizedAt, kExpiry);
  ASSERT_TRUE(same.has_value());
  struct Case {
    const char* name;
    std::shared_ptr<cspcontinuous::Limit> lifetime;
    base::WallTime authorizedAt, expiry;
  } cases[] = {
      {"another limit object", Lifetime(), kAuthorizedAt, kExpiry},
      {"another authorisation time", lifetime, *kAuthorizedAt.Add(1ms), kExpiry},
      {"another expiry", lifetime, kAuthorizedAt, *kExpiry.Add(-1ms)},
      {"no limit", nullptr, kAuthorizedAt, kExpiry},
  };
  for (const auto& c : cases) {
    EXPECT_RESULT_ERROR(currentMaintenanceScopeBinding(scope, c.lifetime, c.authorizedAt, c.expiry),
                        ErrMaintenanceScopePolicyChanged)
        << c.name;
  }
  EXPECT_RESULT_ERROR(
      currentMaintenanceScopeBinding(MaintenanceScopeBinding(), lifetime, kAuthorizedAt, kExpiry),
      ErrMaintenanceScopePolicyChanged);
}

// Native callers for the owned-caller cases.
struct PlainCaller : linkapi::Caller {
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view,
                                 linkapi::SystemTime, std::string_view) override {
    return std::string();
  }
};
struct ClosableCaller : PlainCaller, maintenanceScopeCallerCloser {
  void Close() override { ++closes; }
  std::atomic<int> closes = 0;
};
struct Factory : PlainCaller, maintenanceScopeCallerFactory {
  std::pair<std::shared_ptr<linkapi::Caller>, base::Error> NewMaintenanceScopeCaller(
      const MaintenanceScopeBinding&) override {
    return {answer, error};
  }
  std::shared_ptr<linkapi::Caller> answer;
  base::Error error;
};

TEST_F(MaintenanceScopeTest, AnOwnedScopeCallerIsIndependentClosableAndClosedOnce) {
  const MaintenanceScopeBinding scope = Bind();
  const auto current = [&] {
    return currentMaintenanceScopeBinding(scope, lifetime, kAuthorizedAt, kExpiry);
  };

  // Without a factory the caller comes back unchanged.
  auto plain = std::make_shared<PlainCaller>();
  auto unchanged = ASSERT_VALUE(withOwnedMaintenanceScopeCaller(plain, lifetime, current));
  EXPECT_EQ(unchanged.caller, plain);
  unchanged.cleanup();

  auto factory = std::make_shared<Factory>();
  factory->answer = factory;
  EXPECT_RESULT_ERROR(withOwnedMaintenanceScopeCaller(factory, lifetime, current),
                      ErrIndependentMaintenanceOwner);
  factory->answer = nullptr;
  EXPECT_RESULT_ERROR(withOwnedMaintenanceScopeCaller(factory, lifetime, current),
                      ErrIndependentMaintenanceOwner);
  factory->answer = std::make_shared<PlainCaller>();
  EXPECT_RESULT_ERROR(withOwnedMaintenanceScopeCaller(factory, lifetime, current),
                      ErrMaintenanceOwnerCleanup);

  auto failedOne = std::make_shared<ClosableCaller>();
  factory->answer = failedOne;
  factory->error = base::Error::Fixed("native owner failed");
  EXPECT_RESULT_ERROR(withOwnedMaintenanceScopeCaller(factory, lifetime, current),
                      ErrMaintenanceScopeOwner);
  EXPECT_EQ(failedOne->closes, 1);

  auto owned = std::make_shared<ClosableCaller>();
  factory->answer = owned;
  factory->error = base::Error();
  auto got = ASSERT_VALUE(withOwnedMaintenanceScopeCaller(factory, lifetime, current));
  EXPECT_EQ(got.caller, owned);
  got.cleanup();
  got.cleanup();
  EXPECT_EQ(owned->closes, 1);

  // A configuration that no longer matches its binding gets no caller.
  EXPECT_RESULT_ERROR(
      withOwnedMaintenanceScopeCaller(
          factory, Lifetime(),
          [&] { return currentMaintenanceScopeBinding(scope, nullptr, kAuthorizedAt, kExpiry); }),
      ErrMaintenanceScopePolicyChanged);
  // Once the window has run out the lifetime's error comes first.
  clock->Advance(2h);
  EXPECT_RESULT_ERROR(withOwnedMaintenanceScopeCaller(factory, lifetime, current),
                      cspcontinuous::ErrLifetimeExpired);
}

}  // namespace
}  // namespace cspcompanionrecords
