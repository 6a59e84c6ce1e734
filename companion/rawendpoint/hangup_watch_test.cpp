#include "companion/rawendpoint/hangup_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "companion/cspcarrier/tcp.h"
#include "testkit/refuse_new_threads.h"

namespace rawendpoint {
namespace {

#ifdef QS_CAN_REFUSE_NEW_THREADS
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A watch whose thread cannot be started leaves the request unwatched and
// holds no descriptor; the process goes on. Run in a child process of its
// own, which exits 0 when all held.
TEST(HangUpWatchDeathTest, AThreadThatCannotStartLeavesTheRequestUnwatched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::_Exit(2);
        platform::Fd peer(pair[1]);
        auto conn = cspcarrier::ConnFromSocket(platform::Fd(pair[0]));
        if (!conn) std::_Exit(3);
        auto request = base::WithCancel(base::Context::Background());
        if (!testkit::RefuseNewThreads()) std::_Exit(4);
        const std::size_t before = OpenDescriptors();
        {
          HangUpWatch watch(**conn, request.cancel);
          if (watch.Watching()) std::_Exit(5);
          if (OpenDescriptors() != before) std::_Exit(6);
        }
        if (request.ctx.Done()) std::_Exit(7);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace rawendpoint
