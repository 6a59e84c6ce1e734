#include "platformhost/message_box.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platformhost/host_test_support.h"
#include "testkit/peer_process.h"

namespace platformhost {
namespace {

using namespace std::chrono_literals;

TEST(ZenityMessageBox, NoQuestionWithoutADesktop) {
  ZenityMessageBox box({"PATH=/usr/bin:/bin", "DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_FALSE(box.Ask("Title", "Text"));
}

// A question on a private Xvfb display, found by its title and answered or
// closed by its process id.
TEST(ZenityMessageBox, QuestionAnsweredOrClosed) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/zenity", "/usr/bin/xdotool"}) {
    if (!testing::Exists(tool)) {
      if (std::getenv("CI") != nullptr) FAIL() << tool << " missing (scripts/setup.sh installs it)";
      GTEST_SKIP() << tool << " missing (scripts/setup.sh installs it)";
    }
  }
  testkit::PeerProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
  std::optional<std::string> display;
  while ((display = xvfb.ReadLine(60s)) &&
         (display->empty() || display->find_first_not_of("0123456789") != std::string::npos)) {
  }
  ASSERT_TRUE(display) << "Xvfb gave no display";
  std::vector<std::string> environment = {"DISPLAY=:" + *display, "LANG=C.UTF-8", "HOME=/tmp"};
  ZenityMessageBox box(environment);

  auto find = [&](const std::string& title) {
    testkit::PeerProcess search({"/usr/bin/xdotool", "search", "--sync", "--name", "^" + title + "$"}, environment);
    auto window = search.ReadLine(60s);
    search.Wait(60s);
    return window.value_or("");
  };

  auto answered = box.Ask("Frage eins", "Zulassen?");
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_GT((*answered)->pid(), 0);
  std::string window = find("Frage eins");
  ASSERT_FALSE(window.empty());
  testkit::PeerProcess press({"/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "Return"}, environment);
  EXPECT_EQ(press.Wait(60s), 0) << press.output();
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
