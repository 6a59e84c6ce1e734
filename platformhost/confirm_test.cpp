#include "platformhost/confirm.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "base/sync.h"
#include "platformhost/host_testing.h"
#include "platformhost/platform_handlers.h"
#include "platformhost/x11_keyboard.h"
#include "platformhost/x11_testing.h"
#include "testkit/desktop_window.h"

namespace platformhost {
namespace {

using namespace std::chrono_literals;
using testing::Args;

base::WallTime In(std::chrono::milliseconds d) { return *base::SystemWallClock().Now().Add(d); }

// zenity on the binary's display, with each box's process id and the moment
// its waiter has reaped it.
class WatchedBox : public MessageBox {
 public:
  WatchedBox() : inner_(testing::DisplayEnvironment()) {}
  void ShowError(const std::string&, const std::string&) override {}
  base::Result<std::unique_ptr<Question>> Ask(const std::string& title,
                                              const std::string& text) override {
    ++asked;
    auto question = inner_.Ask(title, text);
    if (!question) return question;
    pid = (*question)->pid();
    return std::unique_ptr<Question>(new Watched(std::move(*question), reaped));
  }
  std::atomic<int> asked{0};
  std::atomic<pid_t> pid{0};
  std::shared_ptr<base::Signal> reaped = std::make_shared<base::Signal>();

 private:
  struct Watched : Question {
    Watched(std::unique_ptr<Question> q, std::shared_ptr<base::Signal> s)
        : inner(std::move(q)), reaped(std::move(s)) {}
    pid_t pid() const override { return inner->pid(); }
    bool Wait() override {
      bool yes = inner->Wait();
      reaped->Notify();
      return yes;
    }
    void Close() override { inner->Close(); }
    std::unique_ptr<Question> inner;
    std::shared_ptr<base::Signal> reaped;
  };
  ZenityMessageBox inner_;
};

bool Confirmed(const OperationResult& result) {
  EXPECT_TRUE(result);
  return result && result->Find("confirmed") != nullptr && result->Find("confirmed")->BoolOr(true);
}

TEST(ConfirmationBox, ArgumentsAndTexts) {
  WatchedBox box;
  for (const char* json : {R"({"comparison_code":"ABCDEFG","companion_exit_policy":"end"})",
                           R"({"comparison_code":"ABCDEFGHI","companion_exit_policy":"end"})",
                           R"({"comparison_code":"ABCDEFGH"})",
                           R"({"comparison_code":"ABCDEFGH","companion_exit_policy":"close"})",
                           R"({"comparison_code":12345678,"companion_exit_policy":"end"})"}) {
    auto result = confirmSecureChannel(Args(json), In(60s), box);
    ASSERT_FALSE(result) << json;
    EXPECT_EQ(result.error().code, "PLATFORM_ARGUMENTS_INVALID");
    EXPECT_EQ(result.error().message, "secure channel confirmation is invalid");
  }
  EXPECT_EQ(box.asked, 0);

  auto park =
      confirmationBox(Args(R"({"comparison_code":"K7Q2-M9X","companion_exit_policy":"park"})"));
  ASSERT_TRUE(park);
  EXPECT_EQ(park->title, "Telvora Companion · Linux — K7Q2-M9X");
  EXPECT_EQ(park->text,
            "Confirm secure channel: Telvora Mobile → this Linux computer.\n\nCompare this code "
            "with Telvora Mobile:\n\n"
            "        K7Q2-M9X\n\nAfter the last authenticated connection ends, Companion stays "
            "open but blocks remote "
            "access until you resume it locally.\n\nAllow maintenance only if both codes match. "
            "The Companion runs as "
            "your current user and installs no service.");

  struct Shown {
    const char* code;  // as JSON text
    const char* shown;
  };
  for (const Shown& c :
       {Shown{R"(\u001bABCDEFG)", R"(\x1bABCDEFG)"}, Shown{"ab€cde", R"(ab\xe2\x82\xaccde)"},
        Shown{"a b\\nc\\u007fde", R"(a\x20b\x0ac\x7fde)"}}) {
    auto shown = confirmationBox(Args(std::string(R"({"comparison_code":")") + c.code +
                                      R"(","companion_exit_policy":"wait"})"));
    ASSERT_TRUE(shown) << c.code;
    EXPECT_EQ(shown->title, std::string("Telvora Companion · Linux — ") + c.shown);
    EXPECT_NE(shown->text.find(std::string("\n\n        ") + c.shown + "\n\nAfter the last"),
              std::string::npos);
  }
}

TEST(ConfirmationBox, NoDesktopIsNo) {
  ZenityMessageBox box({"PATH=/usr/bin:/bin", "DISPLAY="});
  EXPECT_FALSE(Confirmed(confirmSecureChannel(
      Args(R"({"comparison_code":"ABCDEFGH","companion_exit_policy":"end"})"), In(60s), box)));
}

class ConfirmationOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    QS_REQUIRE_TOOLS("/usr/bin/Xvfb", "/usr/bin/zenity", "/usr/bin/xdotool");
    ASSERT_FALSE(testing::SharedDisplay().empty());
  }
  static std::string Find(const std::string& code) {
    return testkit::ShownWindow("^Telvora Companion · Linux — " + code + "$",
                                testing::DisplayEnvironment());
  }
  // Waits for the box's waiter to reap it; a box still open after that is
  // ended, so that its asker returns.
  static bool Reaped(WatchedBox& box) {
    auto bound = base::WithTimeout(base::Context::Background(), 60s, base::SystemContinuousClock());
    bool reaped = !box.reaped->Wait(bound.ctx);
    bound.cancel();
    if (!reaped && box.pid > 0) ::kill(box.pid, SIGTERM);
    return reaped;
  }
};

TEST_F(ConfirmationOnTheDesktop, YesAndEscape) {
  for (auto [key, want] : {std::pair<const char*, bool>{"Return", true}, {"Escape", false}}) {
    WatchedBox box;
    std::string code = std::string("CODE") + (want ? "YES1" : "ESC1");
    std::optional<OperationResult> result;
    // Yes under a deadline in the year 3000, which no nanosecond count holds.
    base::WallTime deadline = want ? base::WallTime::FromUnixMillis(32'503'680'000'000) : In(120s);
    std::thread asker([&] {
      result = confirmSecureChannel(
          Args(R"({"comparison_code":")" + code + R"(","companion_exit_policy":"end"})"), deadline,
          box);
    });
    std::string window = Find(code);
    EXPECT_FALSE(window.empty());
    if (!window.empty()) {
      EXPECT_EQ(testkit::PressKeyOn(window, key, testing::DisplayEnvironment()), "");
    }
    EXPECT_TRUE(Reaped(box)) << key;
    asker.join();
    EXPECT_EQ(Confirmed(*result), want) << key;
  }
}

TEST_F(ConfirmationOnTheDesktop, DeadlineClosesTheBox) {
  WatchedBox box;
  auto start = std::chrono::steady_clock::now();
  auto late = confirmSecureChannel(
      Args(R"({"comparison_code":"LATE2SEC","companion_exit_policy":"wait"})"), In(2000ms), box);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(Confirmed(late));
  EXPECT_GE(took, 1400ms);  // never before deadline − 500 ms
  EXPECT_FALSE(box.reaped->Wait(base::Context::Background()));
  EXPECT_NE(::kill(box.pid, 0), 0);  // reaped: gone

  WatchedBox soon;
  EXPECT_FALSE(Confirmed(confirmSecureChannel(
      Args(R"({"comparison_code":"SOON0300","companion_exit_policy":"end"})"), In(300ms), soon)));
  EXPECT_FALSE(soon.reaped->Wait(base::Context::Background()));
  EXPECT_NE(::kill(soon.pid, 0), 0);
}

// A box still open when the session ends is closed and answered No at once,
// whatever its deadline; later confirmations show no box.
TEST_F(ConfirmationOnTheDesktop, SessionEndClosesTheBox) {
  WatchedBox box;
  XTestKeyboard keyboard;
  DesktopHandlers handlers("", keyboard, box);
  const std::string args = R"({"comparison_code":"ENDSESS1","companion_exit_policy":"end"})";
  const base::WallTime far = base::WallTime::FromUnixMillis(32'503'680'000'000);
  std::optional<OperationResult> result;
  std::thread asker([&] { result = handlers.confirmSecureChannel(Args(args), far); });
  EXPECT_FALSE(Find("ENDSESS1").empty());
  handlers.EndSession();
  bool reaped = Reaped(box);
  asker.join();
  EXPECT_TRUE(reaped);
  EXPECT_FALSE(Confirmed(*result));
  EXPECT_NE(::kill(box.pid, 0), 0);

  EXPECT_FALSE(Confirmed(handlers.confirmSecureChannel(Args(args), far)));
  EXPECT_EQ(box.asked, 1);
}

}  // namespace
}  // namespace platformhost
