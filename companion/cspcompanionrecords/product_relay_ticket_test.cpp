#include "companion/cspcompanionrecords/product_relay_ticket.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

const base::Error kRegistryFault = base::Error::Fixed("registry said something private");

std::string StageOf(const base::Error& err) {
  const auto* stage = base::As<ProductConnectionStageError>(err);
  return stage ? stage->Stage : std::string();
}

TEST(ExecuteProductRelayTicket, AttemptsAndOutcome) {
  struct Case {
    const char* name;
    int failuresFirst;  // attempts that fail before one succeeds
    int wantAttempts;
    bool wantOpened;
  };
  const Case cases[] = {
      {"first answered", 0, 1, true},
      {"first failing, second answered", 1, 2, true},
      {"both failing, no third", 5, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    auto got = executeProductRelayTicket(base::Context::Background(),
                                         [&]() -> base::Result<cspregistryv2::RelayAuthorization> {
                                           if (attempts++ < c.failuresFirst)
                                             return base::Fail(kRegistryFault);
                                           cspregistryv2::RelayAuthorization authorization;
                                           authorization.relayTicket = base::Bytes{7};
                                           return authorization;
                                         });
    EXPECT_EQ(attempts, c.wantAttempts);
    ASSERT_EQ(got.has_value(), c.wantOpened);
    if (got) {
      EXPECT_EQ(got->relayTicket, base::Bytes{7});
    } else {
      EXPECT_EQ(StageOf(got.error()), "ticket_execute");
      EXPECT_EQ(got.error().Message().find("private"), std::string::npos);
    }
  }
}

TEST(ExecuteProductRelayTicket, EndedContextRunsNoAttempt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int attempts = 0;
  auto got =
      executeProductRelayTicket(ctx, [&]() -> base::Result<cspregistryv2::RelayAuthorization> {
        ++attempts;
        return cspregistryv2::RelayAuthorization{};
      });
  EXPECT_EQ(attempts, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(StageOf(got.error()), "ticket_execute");
}

// The context ending during the first attempt stops the second.
TEST(ExecuteProductRelayTicket, ContextEndingStopsTheRetry) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int attempts = 0;
  auto got =
      executeProductRelayTicket(ctx, [&]() -> base::Result<cspregistryv2::RelayAuthorization> {
        ++attempts;
        cancel();
        return base::Fail(kRegistryFault);
      });
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace cspcompanionrecords
