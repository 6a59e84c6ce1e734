#include "companion/cmd/qs-companion/productconsole/local_join_login_consent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "companion/cmd/qs-companion/productconsole/local_consent_testing.h"
#include "companion/cmd/qs-companion/productconsole/local_product_dialog.h"
#include "companion/cspcompanionruntime/testing/maintenance_candidates.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "testkit/error_assert.h"

namespace productconsole {
namespace {

using namespace std::chrono_literals;
using csplocalaccess::ErrDialogDataRejected;
using testing::ConsentPackage;
using testing::EnvScope;
using testing::TypedAnswers;

constexpr std::int64_t kStartMS = 1798372800000;  // 2026-12-27T12:00:00Z
const cspcompanionrecords::MaintenanceInstant kAt{std::chrono::milliseconds(kStartMS)};
const base::WallTime kNow = base::WallTime::FromUnixMillis(kStartMS);
const base::WallTime kEnd = base::WallTime::FromUnixMillis(kStartMS + 7200000);
constexpr const char* kLabel = "ABCDE-FGH23";

cspsessionhosts::JoinConsentPrompt ReconciliationPrompt() {
  cspsessionhosts::JoinConsentPrompt p;
  p.SAS = "K7Q2M9XA";
  p.Reconciliation = true;
  p.Offer = cspcompanionruntime::testing::maintenanceReconciliationOffer(kAt);
  p.Candidate = cspcompanionruntime::testing::maintenanceJoinCandidate(kAt, kAt + 2h);
  return p;
}

cspsessionhosts::JoinConsentPrompt JoinPrompt(cspcompanionrecords::MaintenanceInstant until) {
  cspsessionhosts::JoinConsentPrompt p;
  p.Offer.AgentDisplayName = "Controller";
  p.SAS = "K7Q2M9XA";
  p.Candidate = cspcompanionruntime::testing::maintenanceJoinCandidate(kAt, until);
  p.Access = cspsessionhosts::NewLocalAccessSelection(kLabel);
  return p;
}

cspsessionhosts::LoginConsentPrompt LoginPrompt() {
  cspsessionhosts::LoginConsentPrompt p;
  p.Candidate = cspcompanionruntime::testing::maintenanceLoginCandidate(kAt, kAt + 2h);
  p.Access = cspsessionhosts::NewLocalAccessSelection(kLabel);
  return p;
}

class GraphicalConsentTest : public ::testing::Test {
 protected:
  base::Result<nativepackage::VerifiedProductNativePackage> Package(
      std::map<std::string, std::string> core) {
    package.core = std::move(core);
    if (auto err = package.Write()) return base::Fail(err);
    return package.Verified();
  }
  std::optional<std::string> CoreRecord(const std::string& suffix = "") const {
    const std::string path = package.CoreRecord() + suffix;
    if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
    return testing::FileText(path);
  }

  EnvScope berlin{{{"TZ", std::optional<std::string>("Europe/Berlin")}}};
  ConsentPackage package{false};
  testkit::DialogAnnouncements announcements{package.dir / "core.sock"};
  std::ostringstream out;
};

TEST_F(GraphicalConsentTest, ReconciliationRoads) {
  auto [ended, cancelEnded] = base::WithCancel(base::Context::Background());
  cancelEnded();
  enum class Ctx { kLive, kEnded, kEndsWhileOpen };
  struct Case {
    const char* name;
    std::map<std::string, std::string> core;
    bool cooperative;
    bool withoutCore;
    Ctx ctx;
    bool allow;
    base::Error err;
    std::size_t consoleReads;
    bool coreRan;
  } cases[] = {
      {"allow and a line feed",
       {{"consent", "allow\\n"}},
       false,
       false,
       Ctx::kLive,
       true,
       {},
       0,
       true},
      {"allow for a second controller",
       {{"consent", "allow"}},
       true,
       false,
       Ctx::kLive,
       false,
       ErrReconciliationPolicy,
       0,
       true},
      {"deny", {{"consent", " deny\\n"}}, false, false, Ctx::kLive, false, {}, 0, true},
      {"no core path", {{"consent", "deny"}}, false, true, Ctx::kLive, true, {}, 1, false},
      {"ended while the core is open",
       {{"consent_hang", "true"}, {"consent_announce", announcements.Path()}},
       false,
       false,
       Ctx::kEndsWhileOpen,
       false,
       {},
       0,
       true},
      {"another word", {{"consent", "maybe"}}, false, false, Ctx::kLive, true, {}, 1, true},
      {"a failed exit",
       {{"consent", "allow"}, {"consent_exit", "3"}},
       false,
       false,
       Ctx::kLive,
       true,
       {},
       1,
       true},
      {"an ended context", {{"consent", "allow"}}, false, false, Ctx::kEnded, false, {}, 0, false},
  };
  for (const auto& c : cases) {
    auto pkg = Package(c.core);
    ASSERT_TRUE(pkg.has_value()) << c.name;
    if (c.withoutCore) pkg->core.clear();
    auto prompt = ReconciliationPrompt();
    if (c.cooperative)
      prompt.Cooperative =
          cspcompanionruntime::testing::maintenanceCooperativePrompt(prompt.Candidate);
    TypedAnswers typed({"RECONCILE\n"});
    out.str("");
    ProductJoinConsent got;
    if (c.ctx == Ctx::kEndsWhileOpen) {
      // The caller's context bounds the 120 s one: it ends once the core is
      // open, and the core never answers, so only that end can close it.
      base::CancelableContext open = base::WithCancel(base::Context::Background());
      auto asking = std::async(std::launch::async, [&] {
        auto result =
            confirmProductJoinInteractive(open.ctx, &typed, out, kNow, kEnd, prompt, *pkg);
        announcements.Release();  // a core that never came up ends the wait below
        return result;
      });
      EXPECT_NE(announcements.Await(), "released") << c.name;
      open.cancel();
      got = asking.get();
    } else {
      got =
          confirmProductJoinInteractive(c.ctx == Ctx::kEnded ? ended : base::Context::Background(),
                                        &typed, out, kNow, kEnd, prompt, *pkg);
    }
    EXPECT_EQ(got.allow, c.allow) << c.name;
    if (c.err) {
      EXPECT_ERROR(got.err, c.err) << c.name;
    } else {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.Message();
    }
    if (c.allow) {
      EXPECT_EQ(got.mechanism, "displayed_without_human_comparison") << c.name;
    }
    EXPECT_EQ(typed.reads(), c.consoleReads) << c.name;
    // Only the console's own road writes; a replay's words are discarded.
    EXPECT_EQ(out.str().find("Type RECONCILE") != std::string::npos, c.consoleReads > 0) << c.name;
    EXPECT_EQ(CoreRecord().has_value(), c.coreRan) << c.name;
  }
}

// A core file replaced after the check is not what asks the person: the
// interpreter reads the file that was verified. The fake interpreter replaces
// the core's path itself before it reads its script.
TEST_F(GraphicalConsentTest, ACoreReplacedAfterTheCheckIsNotWhatRuns) {
  auto pkg = Package({{"consent", "deny"}});
  ASSERT_TRUE(pkg.has_value());
  const std::string replacement = package.dir / "replacement.py";
  {
    std::ofstream out(replacement);
    out << "consent=allow\n";
  }
  EnvScope replace{
      {{"QS_FAKE_CORE_REPLACE", std::optional<std::string>(replacement + ":" + pkg->core)}}};
  TypedAnswers typed({});
  auto got = confirmProductJoinInteractive(base::Context::Background(), &typed, out, kNow, kEnd,
                                           ReconciliationPrompt(), *pkg);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_FALSE(got.allow) << "the replaced core answered";
  EXPECT_EQ(typed.reads(), 0);
  EXPECT_EQ(testing::FileText(pkg->core), "consent=allow\n");  // the path was replaced
}

TEST_F(GraphicalConsentTest, TheCoreReadsThePromptAsTheGoldenText) {
  auto pkg = Package({{"consent", "deny"}});
  ASSERT_TRUE(pkg.has_value());
  auto prompt = ReconciliationPrompt();
  prompt.Offer.AgentDisplayName = "<b>\"\xc3\xa9\xe2\x80\xa8";
  TypedAnswers typed({});
  auto got = confirmProductJoinInteractive(base::Context::Background(), &typed, out, kNow, kEnd,
                                           prompt, *pkg);
  EXPECT_FALSE(got.allow);
  EXPECT_EQ(CoreRecord(".stdin"),
            testing::FileText(std::string(QS_SOURCE_ROOT) + "/companion/cmd/qs-companion/testdata/"
                                                            "graphical_reconciliation_prompt.txt"));
  // The core runs from its verified file, handed over open.
  EXPECT_EQ(
      CoreRecord(),
      "argv=" + pkg->python +
          "\nargv=-E\nargv=-B\nargv=-s\nargv=-S\nargv=/dev/fd/3\nargv=--product-consent-dialog\n");
  // With a second controller the warning is the last line.
  prompt.Cooperative = cspcompanionruntime::testing::maintenanceCooperativePrompt(prompt.Candidate);
  EXPECT_TRUE(productReconciliationPrompt(prompt, kEnd)
                  .ends_with("15:00 CET\nWARNING: another agent is already connected."));
}

TEST_F(GraphicalConsentTest, UndecidedRoadsLeaveOneLine) {
  struct Case {
    std::map<std::string, std::string> core;
    const char* line;
  } cases[] = {
      {{{"consent", "maybe"}}, "Companion graphical consent unavailable: no decision surface\n"},
      {{{"consent", "allow"}, {"consent_exit", "3"}},
       "Companion graphical consent unavailable: exit status 3\n"},
  };
  for (const auto& c : cases) {
    auto pkg = Package(c.core);
    ASSERT_TRUE(pkg.has_value());
    std::ostringstream diagnostics;
    const auto decision =
        localProductDialog(base::Context::Background(), "prompt", *pkg, diagnostics);
    EXPECT_FALSE(decision.decided) << c.line;
    EXPECT_EQ(diagnostics.str(), c.line);
  }
}

class AccessConsentTest : public ::testing::Test {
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
  }
  std::string Log() { return testing::FileText(package.dir / "dialog-log"); }

  ConsentPackage package;
  nativepackage::VerifiedProductNativePackage pkg;
  std::ostringstream out;
};

TEST_F(AccessConsentTest, NewJoinWindows) {
  struct Case {
    const char* name;
    std::chrono::milliseconds window;
    bool accepted;
  } cases[] = {
      {"eight hours", 8h, true},
      {"eight hours and a millisecond", 8h + 1ms, false},
      {"before now", -1s, false},
  };
  for (const auto& c : cases) {
    ::unlink((package.dir / "dialog-log").c_str());
    // A run's grant is at most eight hours long: the candidate carries the
    // nearest grant there is, and the window is what the factory was made for.
    auto prompt = JoinPrompt(kAt + (c.window > 8h ? 8h : c.window < 0ms ? 2h : c.window));
    const base::WallTime until = base::WallTime::FromUnixMillis(kStartMS + c.window.count());
    auto got = confirmProductJoinInteractive(base::Context::Background(), nullptr, out, kNow, until,
                                             prompt, pkg);
    if (!c.accepted) {
      EXPECT_FALSE(got.allow) << c.name;
      EXPECT_ERROR(got.err, ErrDialogDataRejected) << c.name;
      EXPECT_EQ(Log(), "") << c.name;
      continue;
    }
    EXPECT_TRUE(got.allow) << c.name << ": " << got.err.Message();
    EXPECT_EQ(got.mechanism, "displayed_without_human_comparison");
    auto sent = csplocalaccess::DecodeDialogRequest(package.dialog.Recorded().value_or(""));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->MaximumAccessMs, 28800000);
    EXPECT_EQ(sent->ComparisonCode, "K7Q2M9XA");
    EXPECT_EQ(sent->AccessExpiry, prompt.Candidate.AuthorizationExpiry);
    EXPECT_EQ(sent->ConnectionLabel, kLabel);
    auto session = prompt.Access->finish(true);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->Policy, (csplocalaccess::Policy{false, "view"}));
  }
}

TEST_F(AccessConsentTest, CandidatesThatDoNotFitStartNothing) {
  auto attached = JoinPrompt(kAt + 2h);
  attached.Candidate.AttachmentID = cspcompanionruntime::testing::filledHash(7);
  auto noSelection = JoinPrompt(kAt + 2h);
  noSelection.Access = nullptr;
  for (const auto* prompt : {&attached, &noSelection}) {
    auto got = confirmProductJoinInteractive(base::Context::Background(), nullptr, out, kNow, kEnd,
                                             *prompt, pkg);
    EXPECT_FALSE(got.allow);
    EXPECT_ERROR(got.err, ErrDialogDataRejected);
  }
  auto login = LoginPrompt();
  login.Candidate.ConsentRecordHash = {};
  auto [allow, err] = confirmProductLoginInteractive(base::Context::Background(), nullptr, out,
                                                     kNow, kEnd, login, pkg);
  EXPECT_FALSE(allow);
  EXPECT_ERROR(err, ErrDialogDataRejected);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(out.str(), "");
}

TEST_F(AccessConsentTest, LoginIsChosenThenReplayed) {
  auto login = LoginPrompt();
  auto [allow, err] = confirmProductLoginInteractive(base::Context::Background(), nullptr, out,
                                                     kNow, kEnd, login, pkg);
  EXPECT_TRUE(allow) << err.Message();
  EXPECT_FALSE(err);
  EXPECT_EQ(out.str(), "");
  auto sent = csplocalaccess::DecodeDialogRequest(package.dialog.Recorded().value_or(""));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->MaximumAccessMs, 7200000);
  EXPECT_EQ(sent->ComparisonCode, "");
  EXPECT_FALSE(sent->InvitationExpiry.has_value());

  // A refusal in the dialog is no error and replays nothing.
  package.dialog.behaviour = {{"allow", "false"}};
  ASSERT_FALSE(package.Write());
  auto refused = LoginPrompt();
  auto [no, none] = confirmProductLoginInteractive(base::Context::Background(), nullptr, out, kNow,
                                                   kEnd, refused, *package.Verified());
  EXPECT_FALSE(no);
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace productconsole
