#include "companion/cmd/qs-companion/productinvitation/mobile_invitation_reply.h"

#include <gtest/gtest.h>

namespace productinvitation {
namespace {

using cspwormhole::Time;

TEST(ValidMobileInvitationReply, Cases) {
  const std::int64_t now = 1798390000000000000;
  const std::int64_t k15 = 15LL * 60 * 1'000'000'000;
  const Time t = Time::FromUnixNanos(now);
  struct Case {
    const char* code;
    Time expiry;
    Time now;
    bool ok;
  } cases[] = {
      {"", Time(), t, true},
      {"", Time(), Time(), true},
      {"", Time::FromUnixNanos(now + 1), t, false},
      {"7-abacus-quilt-zoom", Time::FromUnixNanos(now + k15), t, true},
      {"7-abacus-quilt-zoom", Time::FromUnixNanos(now + 1), t, true},
      {"7-abacus-quilt-zoom", Time::FromUnixNanos(now + k15 + 1), t, false},
      {"7-abacus-quilt-zoom", t, t, false},
      {"7-abacus-quilt-zoom", Time(), t, false},
      {"7-abacus-quilt-zoom", Time::FromUnixNanos(now + 1), Time(), false},
      {"7-abacus-nope-zoom", Time::FromUnixNanos(now + 1), t, false},
      {"07-abacus-quilt-zoom", Time::FromUnixNanos(now + 1), t, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validMobileInvitationReply(c.code, c.expiry, c.now), c.ok)
        << c.code << " " << c.expiry.RFC3339() << " " << c.now.RFC3339();
}

}  // namespace
}  // namespace productinvitation
