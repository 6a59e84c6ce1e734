#include <gtest/gtest.h>

#include "companion/cspapplication/media.h"

namespace cspapplication {
namespace {

TEST(MediaParticipantSourceTest, TravelsInTheContextWhileItLives) {
  auto channel = base::WithCancel(base::Context::Background());
  EXPECT_FALSE(MediaParticipantSourceFromContext(channel.ctx));
  int calls = 0;
  MediaParticipantSource source = [&calls](const base::Context&, std::string_view, std::string_view,
                                           base::ByteView,
                                           base::Duration) -> base::Result<MediaParticipant> {
    ++calls;
    return base::Fail(icehandoff::ErrParticipantUnavailable);
  };
  const base::Context ctx = ContextWithMediaParticipantSource(channel.ctx, source);
  MediaParticipantSource found = MediaParticipantSourceFromContext(ctx);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found(ctx, "turn-1.eu", "relay-udp", {}, std::chrono::seconds(600)));
  EXPECT_EQ(calls, 1);
  channel.cancel();
  EXPECT_FALSE(MediaParticipantSourceFromContext(ctx));
}

}  // namespace
}  // namespace cspapplication
