#include "companion/cspbootstrap/registry_session.h"

#include <gtest/gtest.h>

#include "companion/cspbootstrap/bootstrap_testing.h"
#include "testkit/error_assert.h"

namespace cspbootstrap {
namespace {

// A component handed the session may ask it about itself from inside its
// own write: those calls are answered, a nested write is refused, and
// nothing waits on the lock the write already holds.
TEST(DirectRegistrySession, CallsFromInsideAWriteDoNotWaitOnTheirOwnLock) {
  testing::Material m;
  const auto bg = base::Context::Background();
  auto session = DirectRegistrySession::Open(bg, m.CompanionBinding());
  bool ran = false;
  base::Error nested;
  ASSERT_FALSE(session->WithCurrentWrite(bg, [&]() -> base::Error {
    ran = true;
    EXPECT_FALSE(session->RequireCurrent(bg));
    EXPECT_EQ(session->Companion().PublicID.Wire(), testing::kComputerID);
    EXPECT_FALSE(session->Context().Done());
    nested = session->WithCurrentWrite(bg, [] { return base::Error(); });
    return base::Error();
  }));
  EXPECT_TRUE(ran);
  EXPECT_ERROR(nested, ErrDirectRegistrySetupUnavailable);

  // Closing from inside a write ends the session for every later call.
  EXPECT_FALSE(session->WithCurrentWrite(bg, [&]() -> base::Error {
    session->close();
    EXPECT_TRUE(session->Context().Done());
    EXPECT_ERROR(session->RequireCurrent(bg), ErrDirectRegistrySetupUnavailable);
    return base::Error();
  }));
  EXPECT_ERROR(session->RequireCurrent(bg), ErrDirectRegistrySetupUnavailable);
  EXPECT_TRUE(session->Companion().Domain.empty());
  // Later calls from the same task take the lock as usual.
  EXPECT_ERROR(session->WithCurrentWrite(bg, [] { return base::Error(); }),
               ErrDirectRegistrySetupUnavailable);
}

}  // namespace
}  // namespace cspbootstrap
