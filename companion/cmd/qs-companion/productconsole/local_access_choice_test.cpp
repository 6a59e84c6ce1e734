#include "companion/cmd/qs-companion/productconsole/local_access_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pty.h>
#include <termios.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include "companion/cmd/qs-companion/productconsole/local_consent_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_console_access.h"
#include "testkit/fake_product_console.h"

namespace productconsole {
namespace {

using csplocalaccess::ErrDialogDataRejected;
using testing::ConsentPackage;
using testing::EnvScope;
using testing::TypedAnswers;

constexpr const char* kLabel = "ABCDE-FGH23";

std::string Golden(const char* name) {
  return testing::FileText(std::string(QS_SOURCE_ROOT) + "/companion/cmd/qs-companion/testdata/" +
                           name);
}

TEST(LocalAccessChoice, LanguageFromTheFirstSetVariable) {
  struct Case {
    std::optional<std::string> all, messages, lang;
    const char* language;
  } cases[] = {
      {std::nullopt, std::nullopt, "en_US.UTF-8", "en"},
      {"C", std::nullopt, "en_US.UTF-8", "de"},
      {std::nullopt, std::nullopt, std::nullopt, "de"},
      {"", "EN_GB", "de_DE.UTF-8", "en"},
      {std::nullopt, "", "fr_FR", "de"},
  };
  for (const auto& c : cases) {
    EnvScope env({{"LC_ALL", c.all}, {"LC_MESSAGES", c.messages}, {"LANG", c.lang}});
    EXPECT_EQ(productAccessLanguage(), c.language) << c.all.value_or("-") << c.lang.value_or("-");
    auto request = productAccessRequest(cspsessionhosts::NewLocalAccessSelection(kLabel), 3);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->Language, c.language);
  }
}

TEST(LocalAccessChoice, RequestOfANewConnection) {
  auto request = productAccessRequest(cspsessionhosts::NewLocalAccessSelection(kLabel), 2);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->Mode, "new");
  EXPECT_EQ(request->ConnectionLabel, kLabel);
  EXPECT_EQ(request->OtherConnections, 2);
  EXPECT_FALSE(request->AgentUnavailable);
  ASSERT_EQ(request->RequestID.size(), 32u);
  EXPECT_EQ(request->RequestID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(productAccessRequest(cspsessionhosts::NewLocalAccessSelection(kLabel), 2)->RequestID,
            request->RequestID);
  EXPECT_FALSE(request->Validate());
  EXPECT_ERROR(productAccessRequest(nullptr, 0).error(), ErrDialogDataRejected);
  // A selection that has chosen already answers with its own error.
  auto chosen = cspsessionhosts::NewLocalAccessSelection(kLabel);
  ASSERT_FALSE(chosen->Select(false, "view"));
  EXPECT_ERROR(productAccessRequest(chosen, 0).error(),
               csplocalaccess::ErrSessionPolicyUnavailable);
}

TEST(LocalAccessChoice, TimesInTheLongLocalForm) {
  EnvScope berlin({{"TZ", std::optional<std::string>("Europe/Berlin")}});
  // Epoch values from Python's datetime.
  EXPECT_EQ(formatProductAccessTime(base::WallTime::FromUnixMillis(1772716029500)),
            "2026-03-05 14:07:09.5 +0100 CET");
  EXPECT_EQ(formatProductAccessTime(base::WallTime::FromUnixMillis(1782894600120)),
            "2026-07-01 10:30:00.12 +0200 CEST");
  EXPECT_EQ(formatProductAccessTime(base::WallTime::FromUnixMillis(1798372800000)),
            "2026-12-27 13:00:00 +0100 CET");
}

class ConsoleWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(package.Write());
    auto verified = package.Verified();
    ASSERT_TRUE(verified.has_value());
    pkg = *verified;
    auto r = productAccessRequest(selection, 2);
    ASSERT_TRUE(r.has_value());
    request = *r;
  }

  EnvScope berlin{{{"TZ", std::optional<std::string>("Europe/Berlin")}}};
  ConsentPackage package{false};  // no dialog program: the console asks
  nativepackage::VerifiedProductNativePackage pkg;
  std::shared_ptr<cspsessionhosts::LocalAccessSelection> selection =
      cspsessionhosts::NewLocalAccessSelection(kLabel);
  csplocalaccess::DialogRequest request;
  std::ostringstream out;
};

TEST_F(ConsoleWordsTest, TheQuestionsAreTheGermanLinesAndFullWithReceiptIsRecorded) {
  request.ComparisonCode = "K7Q2M9XA";
  request.InvitationExpiry = base::WallTime::FromUnixMillis(1772716029500);
  request.AccessExpiry = base::WallTime::FromUnixMillis(1782894600120);
  TypedAnswers typed({" FULL \n", "RECEIPT\n"});
  auto chosen =
      chooseProductLocalAccess(base::Context::Background(), &typed, out, selection, request, pkg);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Message();
  EXPECT_TRUE(*chosen);
  EXPECT_EQ(out.str(), Golden("access_question.txt"));
  auto session = selection->finish(true);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Policy, (csplocalaccess::Policy{true, "interactive"}));
  EXPECT_TRUE(session->ConnectionReceipt);
  EXPECT_EQ(session->ConnectionLabel, kLabel);
}

TEST_F(ConsoleWordsTest, WordsAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;
    bool agentUnavailable;
    bool chosen;
    bool rejected;
    std::size_t reads;
    std::optional<csplocalaccess::Policy> policy;
    bool receipt = false;
  } cases[] = {
      {"classic without receipt",
       {"CLASSIC\n", " NO RECEIPT\n"},
       false,
       true,
       false,
       2,
       csplocalaccess::Policy{false, "interactive"}},
      {"view",
       {"VIEW\n", "NO RECEIPT\n"},
       false,
       true,
       false,
       2,
       csplocalaccess::Policy{false, "view"}},
      {"ai with receipt",
       {"AI\n", "RECEIPT\n"},
       false,
       true,
       false,
       2,
       csplocalaccess::Policy{true, "none"},
       true},
      {"lower case", {"full\n"}, false, false, false, 1, std::nullopt},
      {"empty line", {"\n"}, false, false, false, 1, std::nullopt},
      {"other receipt word", {"VIEW\n", "receipt\n"}, false, false, false, 2, std::nullopt},
      {"agent unavailable, AI", {"AI\n", "RECEIPT\n"}, true, false, true, 1, std::nullopt},
      {"agent unavailable, FULL", {"FULL\n"}, true, false, true, 1, std::nullopt},
      {"agent unavailable, CLASSIC",
       {"CLASSIC\n", "NO RECEIPT\n"},
       true,
       true,
       false,
       2,
       csplocalaccess::Policy{false, "interactive"}},
      {"end before the first line feed", {"VIEW"}, false, false, true, 1, std::nullopt},
      {"end before the second line feed",
       {"VIEW\n", "RECEIPT"},
       false,
       false,
       true,
       2,
       std::nullopt},
      {"end of input", {}, false, false, true, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fresh = cspsessionhosts::NewLocalAccessSelection(kLabel);
    auto r = productAccessRequest(fresh, 0);
    ASSERT_TRUE(r.has_value());
    r->AgentUnavailable = c.agentUnavailable;
    out.str("");
    TypedAnswers typed(c.typed);
    auto chosen =
        chooseProductLocalAccess(base::Context::Background(), &typed, out, fresh, *r, pkg);
    if (c.rejected) {
      ASSERT_FALSE(chosen.has_value()) << c.name;
      EXPECT_ERROR(chosen.error(), ErrDialogDataRejected) << c.name;
    } else {
      ASSERT_TRUE(chosen.has_value()) << c.name << ": " << chosen.error().Message();
      EXPECT_EQ(*chosen, c.chosen) << c.name;
    }
    EXPECT_EQ(typed.reads(), c.reads) << c.name;
    if (c.agentUnavailable && c.rejected) {
      EXPECT_EQ(out.str(), Golden("access_question_agent_unavailable.txt")) << c.name;
    }
    auto session = fresh->finish(true);
    if (c.policy) {
      ASSERT_TRUE(session.has_value()) << c.name;
      EXPECT_EQ(session->Policy, *c.policy) << c.name;
      EXPECT_EQ(session->ConnectionReceipt, c.receipt) << c.name;
    } else {
      EXPECT_FALSE(session.has_value()) << c.name;  // nothing was recorded
    }
  }
}

TEST_F(ConsoleWordsTest, RefusedBeforeAnythingIsShown) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto otherLabel = request;
  otherLabel.ConnectionLabel = "ZZZZZ-ZZZZZ";
  auto invalid = request;
  invalid.OtherConnections = 33;
  struct Case {
    const char* name;
    base::Context ctx;
    std::shared_ptr<cspsessionhosts::LocalAccessSelection> selection;
    csplocalaccess::DialogRequest request;
    bool reader;
  } cases[] = {
      {"ended context", ended, selection, request, true},
      {"no selection", base::Context::Background(), nullptr, request, true},
      {"other label", base::Context::Background(), selection, otherLabel, true},
      {"invalid request", base::Context::Background(), selection, invalid, true},
      {"no reader and no dialog", base::Context::Background(), selection, request, false},
  };
  for (const auto& c : cases) {
    out.str("");
    TypedAnswers typed({"VIEW\n", "NO RECEIPT\n"});
    auto chosen = chooseProductLocalAccess(c.ctx, c.reader ? &typed : nullptr, out, c.selection,
                                           c.request, pkg);
    ASSERT_FALSE(chosen.has_value()) << c.name;
    EXPECT_ERROR(chosen.error(), ErrDialogDataRejected) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
    EXPECT_EQ(typed.reads(), 0u) << c.name;
  }
}

// What the prompt writes, with a wait for its flushes: the console road
// flushes once per question, when it waits for the answer.
class FlushedText final : public std::streambuf {
 public:
  void AwaitFlushes(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return flushes_ >= n; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    std::lock_guard lock(mu_);
    if (c != traits_type::eof()) text_.push_back(char(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, std::size_t(n));
    return n;
  }
  int sync() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    cv_.notify_all();
    return 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int flushes_ = 0;
};

// The console road through the console's own line reader, fed by a
// pseudo-terminal as a person types.
class TerminalWordsTest : public ConsoleWordsTest {
 protected:
  void SetUp() override {
    ConsoleWordsTest::SetUp();
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    auto run = base::WithCancel(base::Context::Background());
    run_ = run.ctx;
    console_ = productConsole::New({run.ctx, run.cancel, writer_,
                                    commandbase::newConnectionLifecycle("wait").value(),
                                    std::make_shared<testkit::FakeLANControl>(), nullptr, false});
    ASSERT_FALSE(console_->start(slave_));
  }
  void TearDown() override {
    console_->Close();
    ::close(master_);
    ::close(slave_);
  }
  void Type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Asks on the console; each answer is typed once its question waits.
  base::Result<bool> Ask(const std::vector<std::string>& answers, FlushedText& text) {
    std::ostream prompt(&text);
    auto asked = std::async(std::launch::async, [&] {
      base::Result<bool> chosen = false;
      EXPECT_FALSE(console_->withPromptContext(run_, [&](productLineReader* reader) {
        chosen = chooseProductLocalAccess(run_, reader, prompt, selection, request, pkg);
        return base::Error();
      }));
      return chosen;
    });
    for (std::size_t i = 0; i < answers.size(); ++i) {
      text.AwaitFlushes(int(i) + 1);
      Type(answers[i]);
    }
    return asked.get();
  }

  int master_ = -1, slave_ = -1;
  base::Context run_;
  std::shared_ptr<testkit::FakeConsoleWriter> writer_ =
      std::make_shared<testkit::FakeConsoleWriter>();
  std::shared_ptr<productConsole> console_;
};

TEST_F(TerminalWordsTest, FullWithReceiptTypedAtTheTerminal) {
  FlushedText text;
  auto chosen = Ask({" FULL \n", "RECEIPT\n"}, text);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Message();
  EXPECT_TRUE(*chosen);
  EXPECT_TRUE(text.Text().ends_with("RECEIPT / NO RECEIPT; jede andere Eingabe lehnt ab: "));
  auto session = selection->finish(true);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Policy, (csplocalaccess::Policy{true, "interactive"}));
  EXPECT_TRUE(session->ConnectionReceipt);
}

TEST_F(TerminalWordsTest, LowerCaseIsARefusalAtTheTerminal) {
  FlushedText text;
  auto chosen = Ask({"full\n"}, text);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Message();
  EXPECT_FALSE(*chosen);
  EXPECT_TRUE(text.Text().ends_with("VIEW / AI / CLASSIC / FULL; jede andere Eingabe lehnt ab: "));
}

// Ctrl-D after a word at the terminal hands the word over without a line
// feed, then the end of input: both end the choice as rejected.
TEST_F(TerminalWordsTest, TheEndOfInputBeforeALineFeedIsRejected) {
  FlushedText text;
  auto chosen = Ask({"VIEW\x04\x04"}, text);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_ERROR(chosen.error(), ErrDialogDataRejected);
  EXPECT_FALSE(selection->finish(true).has_value());
}

class DialogRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package.dialog.behaviour = {{"allow", "true"},
                                {"agent", "false"},
                                {"media", "view"},
                                {"log", package.dir / "dialog-log"}};
    ASSERT_FALSE(package.Write());
    auto verified = package.Verified();
    ASSERT_TRUE(verified.has_value());
    pkg = *verified;
    auto r = productAccessRequest(selection, 0);
    ASSERT_TRUE(r.has_value());
    request = *r;
  }
  std::string Log() { return testing::FileText(package.dir / "dialog-log"); }

  ConsentPackage package;
  nativepackage::VerifiedProductNativePackage pkg;
  std::shared_ptr<cspsessionhosts::LocalAccessSelection> selection =
      cspsessionhosts::NewLocalAccessSelection(kLabel);
  csplocalaccess::DialogRequest request;
  std::ostringstream out;
};

TEST_F(DialogRoadTest, TheDialogDecidesAndTheConsoleIsNeverAsked) {
  TypedAnswers typed({"FULL\n", "RECEIPT\n"});
  auto chosen =
      chooseProductLocalAccess(base::Context::Background(), &typed, out, selection, request, pkg);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Message();
  EXPECT_TRUE(*chosen);
  EXPECT_EQ(typed.reads(), 0u);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(Log(), "begin " + request.RequestID + "\nend " + request.RequestID + "\n");
  auto session = selection->finish(true);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Policy, (csplocalaccess::Policy{false, "view"}));
}

TEST_F(DialogRoadTest, ARefusalIsNoErrorAndAFailureNoFallback) {
  package.dialog.behaviour["allow"] = "false";
  package.dialog.behaviour.erase("media");
  ASSERT_FALSE(package.Write());
  auto refused = chooseProductLocalAccess(base::Context::Background(), nullptr, out, selection,
                                          request, *package.Verified());
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(*refused);

  package.dialog.behaviour["exit"] = "3";
  ASSERT_FALSE(package.Write());
  TypedAnswers typed({"VIEW\n", "NO RECEIPT\n"});
  auto failed = chooseProductLocalAccess(base::Context::Background(), &typed, out, selection,
                                         request, *package.Verified());
  ASSERT_FALSE(failed.has_value());
  EXPECT_ERROR(failed.error(), ErrDialogDataRejected);
  EXPECT_EQ(typed.reads(), 0u);
}

TEST_F(DialogRoadTest, ALabelOtherThanTheSelectionsStartsNothing) {
  request.ConnectionLabel = "ZZZZZ-ZZZZZ";
  auto chosen =
      chooseProductLocalAccess(base::Context::Background(), nullptr, out, selection, request, pkg);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_ERROR(chosen.error(), ErrDialogDataRejected);
  EXPECT_EQ(Log(), "");
  EXPECT_FALSE(package.dialog.Recorded().has_value());
}

TEST_F(DialogRoadTest, ADialogFileReplacedAfterStartUpStartsNothing) {
  // The verified package in hand is from start-up; the file changes after.
  ASSERT_EQ(::unlink(pkg.consentDialog.c_str()), 0);
  {
    std::ofstream swapped(pkg.consentDialog, std::ios::binary);
    swapped << "#!/bin/sh\necho started >> " << (package.dir / "dialog-log") << "\n";
  }
  ASSERT_EQ(::chmod(pkg.consentDialog.c_str(), 0755), 0);
  auto chosen =
      chooseProductLocalAccess(base::Context::Background(), nullptr, out, selection, request, pkg);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_ERROR(chosen.error(), ErrDialogDataRejected);
  EXPECT_EQ(Log(), "");
}

TEST_F(DialogRoadTest, HandoverAnswersAreCheckedAgainstTheWidenedPolicy) {
  cspsessionhosts::LocalHandoverMediaPrompt prompt;
  prompt.Existing = {csplocalaccess::Policy{true, "none"}, kLabel, false};
  prompt.OtherConnections = 1;
  struct Case {
    const char* name;
    std::string agent, media;
    bool granted;
    bool error;
  } cases[] = {
      {"the widened policy", "true", "interactive", true, false},
      {"media other than the widening", "false", "view", false, true},
  };
  for (const auto& c : cases) {
    package.dialog.behaviour = {{"allow", "true"}, {"agent", c.agent}, {"media", c.media}};
    ASSERT_FALSE(package.Write());
    auto consent = productHandoverMediaConsent({}, *package.Verified());
    auto got = consent(base::Context::Background(), prompt);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_ERROR(got.error(), ErrDialogDataRejected) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, (std::tuple<bool, std::string, bool>{true, "interactive", true})) << c.name;
      auto sent = csplocalaccess::DecodeDialogRequest(package.dialog.Recorded().value_or(""));
      ASSERT_TRUE(sent.has_value()) << c.name;
      EXPECT_EQ(sent->Mode, "handover");
      EXPECT_EQ(sent->Existing, prompt.Existing.Policy);
    }
  }
  // An existing session without the agent is refused before any dialog.
  prompt.Existing.Policy = {false, "view"};
  auto refused = productHandoverMediaConsent({}, pkg)(base::Context::Background(), prompt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_ERROR(refused.error(), ErrDialogDataRejected);
}

}  // namespace
}  // namespace productconsole
