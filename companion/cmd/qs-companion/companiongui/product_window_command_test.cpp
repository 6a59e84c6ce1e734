// The "product-window" command as the program runs it: the built test
// program over the test runtime package (its renderer is the fake dialog
// renderer), a second start of the same build while the window runs, and the
// stop from the renderer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "companion/internal/platform/child_process.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_consent_dialog.h"

extern char** environ;

namespace companiongui {
namespace {

// Ends every wait for a renderer's line once the window's process has
// exited, so a window that ends early fails the test instead of holding it
// up; leaving the scope early kills the window first.
class endWaitsOnExit {
 public:
  endWaitsOnExit(platform::Child& child, testkit::DialogAnnouncements& announce)
      : child_(child), waiter_([&child, &announce] {
          (void)child.WaitExit();
          announce.End();
        }) {}
  ~endWaitsOnExit() {
    child_.KillGroup();
    waiter_.join();
  }

 private:
  platform::Child& child_;
  std::thread waiter_;
};

class ProductWindowCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    for (const char* d : {"/cache", "/data", "/config", "/home"})
      ASSERT_EQ(::mkdir((scratch_.path() + d).c_str(), 0700), 0);
    fifo_ = scratch_.path() + "/control";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    std::ofstream(behaviour_) << "window_check=true\nannounce=" << announce_.Path()
                              << "\nwindow_control=" << fifo_ << "\n";
  }

  std::unique_ptr<platform::Child> Start() {
    platform::ChildSpec spec;
    spec.argv = {QS_COMPANION_PROGRAM, "product-window", "--native-manifest",
                 QS_TEST_RUNTIME_DIR "/QS_NATIVE_RUNTIME.json"};
    for (char** e = environ; e && *e; ++e) {
      std::string v = *e;
      if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
      spec.environment.push_back(v);
    }
    spec.environment.push_back("HOME=" + scratch_.path() + "/home");
    spec.environment.push_back("XDG_CACHE_HOME=" + scratch_.path() + "/cache");
    spec.environment.push_back("XDG_DATA_HOME=" + scratch_.path() + "/data");
    spec.environment.push_back("XDG_CONFIG_HOME=" + scratch_.path() + "/config");
    spec.environment.push_back("QS_FAKE_CONSENT_DIALOG_BEHAVIOUR=" + behaviour_);
    auto child = platform::StartChild(spec);
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : nullptr;
  }

  std::string AwaitState(std::string_view text) {
    for (;;) {
      std::string line = announce_.Await();
      if (line.empty() || (line.starts_with("state ") && line.find(text) != std::string::npos))
        return line;
    }
  }

  platform::ScratchDir scratch_;
  std::string fifo_;
  std::string behaviour_ = scratch_.path() + "/behaviour";
  testkit::DialogAnnouncements announce_{scratch_.path() + "/announce.sock"};
};

TEST_F(ProductWindowCommandTest, ASecondStartRaisesTheWindowAndEndsWithStatusZero) {
  std::unique_ptr<platform::Child> window = Start();
  ASSERT_TRUE(window);
  endWaitsOnExit bound(*window, announce_);
  ASSERT_FALSE(AwaitState(R"("show_sequence":1,)").empty());
  std::unique_ptr<platform::Child> second = Start();
  ASSERT_TRUE(second);
  auto secondExit = second->Reap();
  ASSERT_TRUE(secondExit.has_value());
  EXPECT_TRUE(secondExit->exited);
  EXPECT_EQ(secondExit->code, 0);
  ASSERT_FALSE(AwaitState(R"("show_sequence":2,)").empty());
  std::ofstream(fifo_, std::ios::binary) << R"({"kind":"stop"})" << "\n" << std::flush;
  auto exit = window->Reap();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
}

}  // namespace
}  // namespace companiongui
