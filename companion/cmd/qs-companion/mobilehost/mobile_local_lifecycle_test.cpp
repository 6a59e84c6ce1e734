#include "companion/cmd/qs-companion/mobilehost/mobile_local_lifecycle.h"

#include <gtest/gtest.h>

namespace mobilehost {
namespace {

TEST(MobileLocalLifecycleTest, ViewFollowsTheLifecycle) {
  auto lifecycle = commandbase::newConnectionLifecycle("park");
  ASSERT_TRUE(lifecycle) << lifecycle.error();
  connectionMobileLocalLifecycle lane(*lifecycle);
  auto fresh = lane.View();
  EXPECT_EQ(fresh.Active, 0);
  EXPECT_FALSE(fresh.Seen || fresh.Parked || fresh.Ended);

  ASSERT_FALSE((*lifecycle)->connected());
  ASSERT_FALSE((*lifecycle)->connected());
  auto open = lane.View();
  EXPECT_EQ(open.Active, 2);
  EXPECT_TRUE(open.Seen);

  ASSERT_TRUE((*lifecycle)->park());
  const commandbase::connectionLocalView want = (*lifecycle)->localView();
  auto parked = lane.View();
  EXPECT_TRUE(parked.Parked);
  EXPECT_EQ(parked.AdmissionGeneration, want.admissionGeneration);
  EXPECT_EQ(parked.Active, want.active);
  EXPECT_EQ(parked.Ended, want.ended);
}

}  // namespace
}  // namespace mobilehost
