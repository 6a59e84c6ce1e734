#include "companion/cspcompanionrecords/external_application_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

const base::Error kRunFailed = base::Error::Fixed("run failed");
const base::Error kAuthRefused = base::Error::Fixed("authentication refused");

TEST(ExternalApplicationLifecycle, BothObserversAreRequired) {
  EXPECT_RESULT_ERROR(pairedExternalApplicationLifecycle([] { return base::Error(); }, nullptr),
                      ErrExternalLifecycleObserversRequired);
  EXPECT_RESULT_ERROR(pairedExternalApplicationLifecycle(nullptr, [] {}),
                      ErrExternalLifecycleObserversRequired);
  EXPECT_TRUE(pairedExternalApplicationLifecycle([] { return base::Error(); }, [] {}).has_value());

  bool ran = false;
  const auto run = [&](const ExternalAuthentication&) {
    ran = true;
    return base::Error();
  };
  EXPECT_ERROR(observeExternalApplication({[] { return base::Error(); }, nullptr}, run),
               ErrExternalLifecycleUnavailable);
  EXPECT_ERROR(observeExternalApplication({nullptr, [] {}}, run), ErrExternalLifecycleUnavailable);
  EXPECT_ERROR(observeExternalApplication({}, nullptr), ErrExternalLifecycleUnavailable);
  EXPECT_FALSE(ran);
  // Without observers the callback succeeds and run's result comes back.
  EXPECT_ERROR(observeExternalApplication({},
                                          [](const ExternalAuthentication& auth) {
                                            EXPECT_FALSE(auth());
                                            return kRunFailed;
                                          }),
               kRunFailed);
}

struct Counted {
  std::atomic<int> authenticated = 0;
  std::atomic<int> disconnected = 0;
  base::Error answer;
  ExternalApplicationLifecycle Observers() {
    return {[this] {
              ++authenticated;
              return answer;
            },
            [this] { ++disconnected; }};
  }
};

TEST(ExternalApplicationLifecycle, DisconnectFollowsOnlyASuccessfulAuthentication) {
  struct Case {
    const char* name;
    base::Error answer;
    int calls;
    int authenticated, disconnected;
  } cases[] = {
      {"failed before authentication", {}, 0, 0, 0},
      {"authenticated", {}, 3, 1, 1},
      {"authentication refused", kAuthRefused, 2, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counted counted;
    counted.answer = c.answer;
    const base::Error result =
        observeExternalApplication(counted.Observers(), [&](const ExternalAuthentication& auth) {
          for (int i = 0; i < c.calls; ++i) {
            if (c.answer) {
              EXPECT_ERROR(auth(), c.answer);
            } else {
              EXPECT_FALSE(auth());
            }
          }
          return kRunFailed;
        });
    EXPECT_ERROR(result, kRunFailed);
    EXPECT_EQ(counted.authenticated, c.authenticated);
    EXPECT_EQ(counted.disconnected, c.disconnected);
  }
}

TEST(ExternalApplicationLifecycle, ConcurrentCallersShareTheOneObserverCall) {
  Counted counted;
  counted.answer = kAuthRefused;
  std::atomic<int> refused = 0;
  EXPECT_FALSE(
      observeExternalApplication(counted.Observers(), [&](const ExternalAuthentication& auth) {
        std::latch start(8);
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) {
          callers.emplace_back([&] {
            start.arrive_and_wait();
            if (base::Is(auth(), kAuthRefused)) ++refused;
          });
        }
        for (auto& t : callers) t.join();
        return base::Error();
      }));
  EXPECT_EQ(counted.authenticated, 1);
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(counted.disconnected, 0);
}

}  // namespace
}  // namespace cspcompanionrecords
