#include "platformhost/message_box.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platformhost/host_testing.h"
#include "testkit/desktop_window.h"
#include "testkit/peer_process.h"

// Last: Xlib's macros clash with ordinary names.
#include "platformhost/x11_testing.h"

namespace platformhost {
namespace {

using namespace std::chrono_literals;

TEST(ZenityMessageBox, NoQuestionWithoutADesktop) {
  ZenityMessageBox box({"PATH=/usr/bin:/bin", "DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_FALSE(box.Ask("Title", "Text"));
}

// A question on the binary's Xvfb display, found by its title and answered or
// closed by its process id.
TEST(ZenityMessageBox, QuestionAnsweredOrClosed) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb", "/usr/bin/zenity", "/usr/bin/xdotool");
  ASSERT_FALSE(testing::SharedDisplay().empty()) << "Xvfb gave no display";
  std::vector<std::string> environment = testing::DisplayEnvironment();
  ZenityMessageBox box(environment);

  auto find = [&](const std::string& title) {
    return testkit::ShownWindow("^" + title + "$", environment);
  };

  auto answered = box.Ask("Frage eins", "Zulassen?");
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_GT((*answered)->pid(), 0);
  std::string window = find("Frage eins");
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(testkit::PressKeyOn(window, "Return", environment), "");
  EXPECT_TRUE((*answered)->Wait());

  auto closed = box.Ask("Frage zwei", "Zulassen?");
  ASSERT_TRUE(closed);
  ASSERT_FALSE(find("Frage zwei").empty());
  (*closed)->Close();
  EXPECT_FALSE((*closed)->Wait());
  (*closed)->Close();  // after the end: nothing to signal
}

}  // namespace
}  // namespace platformhost
