#include "platformhost/x11_display.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platformhost/capture.h"
#include "platformhost/x11_testing.h"

namespace platformhost {
namespace {

using namespace std::chrono_literals;

// A display server of its own, ended under an open connection: the
// connection's calls fail, and this process goes on.
TEST(X11Connection, DepartedServerLeavesTheProcess) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb");
  ASSERT_FALSE(testing::SharedDisplay().empty());
  const std::string shared = testing::SharedDisplay();
  auto xvfb = std::make_unique<testkit::PeerProcess>(std::vector<std::string>{
      "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x200x24"});
  std::optional<std::string> line;
  while ((line = xvfb->ReadLine(60s)) &&
         (line->empty() || line->find_first_not_of("0123456789") != std::string::npos)) {
  }
  ASSERT_TRUE(line);
  ::setenv("DISPLAY", (":" + *line).c_str(), 1);
  {
    X11Connection connection;
    ASSERT_NE(connection.display(), nullptr);
    EXPECT_EQ(connection.SyncErrors(), 0u);
    xvfb.reset();  // ends the server and reaps it
    connection.SyncErrors();
    XNoOp(connection.display());
    connection.SyncErrors();
  }
  auto grabbed = GrabScreen();
  ::setenv("DISPLAY", shared.c_str(), 1);
  ASSERT_FALSE(grabbed);
  EXPECT_EQ(grabbed.error().message, "Windows reports no virtual display");
}

}  // namespace
}  // namespace platformhost
