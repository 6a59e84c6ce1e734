#include "companion/cmd/qs-companion/productconsole/console_consent_prompts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "companion/cmd/qs-companion/productconsole/local_consent_testing.h"
#include "companion/cspcompanionruntime/testing/maintenance_candidates.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "testkit/error_assert.h"

namespace productconsole {
namespace {

using testing::ZoneScope;

TEST(ConsoleConsentPrompts, TimesInTheLocalZone) {
  ZoneScope berlin("Europe/Berlin");
  // Epoch values from Python's datetime for 13:05 and 08:30 UTC.
  EXPECT_EQ(formatProductConsentTime(base::WallTime::FromUnixMillis(1797512700000)),
            "17.12.2026 14:05 CET");
  EXPECT_EQ(formatProductConsentTime(base::WallTime::FromUnixMillis(1782894600999)),
            "01.07.2026 10:30 CEST");
  EXPECT_EQ(formatProductConsentTime(base::WallTime()), "");
}

TEST(ConsoleConsentPrompts, TypedWordsAreTrimmedAndComparedExactly) {
  struct Case {
    base::Result<std::string> line;
    bool accepted;
  } cases[] = {
      {std::string("JOIN"), true},  {std::string(" JOIN \t\r"), true},
      {std::string("join"), false}, {std::string("JOIN JOIN"), false},
      {std::string(""), false},     {base::Fail(base::ErrEOF), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typedConsentWord(c.line, "JOIN"), c.accepted) << c.line.value_or("<error>");
  }
  EXPECT_TRUE(typedConsentWord(std::string("  ADD SECOND CONTROLLER "), kAddSecondControllerWord));
  EXPECT_FALSE(typedConsentWord(std::string("ADD  SECOND CONTROLLER"), kAddSecondControllerWord));
}

TEST(ConsoleConsentPrompts, TheWarningBlockShowsTheFirstActiveAttachment) {
  cspsessionhosts::CooperativeAdmissionPrompt prompt;
  attachsupervisor::AttachmentOverview first;
  first.ControllerName = "Ada's laptop";
  first.Profile = "link_login_v1";
  first.PrivilegeLevel = "current_user";
  first.Capabilities = {"commands", "files"};
  first.SupervisorRights = {"detach"};
  first.RevocationRights = {"self", "local"};
  attachsupervisor::AttachmentOverview second = first;
  second.ControllerName = "not shown";
  prompt.Overview.ActiveAttachments = {first, second};
  prompt.Candidate.ControllerName = "Bob's phone";
  prompt.Candidate.Capabilities = {"commands"};

  std::ostringstream out;
  renderProductCooperativeWarning(out, prompt);
  std::ifstream golden(std::string(QS_SOURCE_ROOT) +
                       "/companion/cmd/qs-companion/testdata/cooperative_warning.txt");
  ASSERT_TRUE(golden);
  EXPECT_EQ(out.str(), std::string(std::istreambuf_iterator<char>(golden), {}));

  std::ostringstream none;
  renderProductCooperativeWarning(none, {});
  EXPECT_EQ(none.str(), "");
}

std::string Golden(const char* name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) + "/companion/cmd/qs-companion/testdata/" + name);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hands out the typed lines in order, then the end of input; counts reads.
class TypedLines final : public productLineReader {
 public:
  explicit TypedLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  productConsoleLine ReadString(char) override {
    if (reads_ >= lines_.size()) return {"", base::ErrEOF};
    return {lines_[reads_++], {}};
  }
  std::size_t reads() const { return reads_; }

 private:
  std::vector<std::string> lines_;
  std::size_t reads_ = 0;
};

using namespace std::chrono_literals;

constexpr std::int64_t kStartMS = 1798372800000;  // 2026-12-27T12:00:00Z
const cspcompanionrecords::MaintenanceInstant kAt{std::chrono::milliseconds(kStartMS)};
const cspcompanionrecords::MaintenanceInstant kUntil = kAt + 2h;
const base::WallTime kStart = base::WallTime::FromUnixMillis(kStartMS);
const base::WallTime kEnd = base::WallTime::FromUnixMillis(kStartMS + 7200000);

cspsessionhosts::JoinConsentPrompt JoinPrompt() {
  cspsessionhosts::JoinConsentPrompt p;
  p.Offer.AgentDisplayName = "Controller";
  p.SAS = "K7Q2M9XA";
  p.Candidate = cspcompanionruntime::testing::maintenanceJoinCandidate(kAt, kUntil);
  return p;
}
cspsessionhosts::JoinConsentPrompt ReconciliationPrompt() {
  cspsessionhosts::JoinConsentPrompt p = JoinPrompt();
  p.Reconciliation = true;
  p.Offer = cspcompanionruntime::testing::maintenanceReconciliationOffer(kAt);
  return p;
}
cspsessionhosts::LoginConsentPrompt LoginPrompt() {
  cspsessionhosts::LoginConsentPrompt p;
  p.Candidate = cspcompanionruntime::testing::maintenanceLoginCandidate(kAt, kUntil);
  return p;
}

class ConsolePromptTest : public ::testing::Test {
 protected:
  ZoneScope berlin{"Europe/Berlin"};
  std::ostringstream out;
};

TEST_F(ConsolePromptTest, JoinAskedAsTheGoldenAndAcceptedOnlyForTheExactWord) {
  struct Case {
    const char* typed;
    bool allow;
  } cases[] = {{" JOIN \n", true},
               {"JOIN\n", true},
               {"join\n", false},
               {"JOIN please\n", false},
               {"\n", false}};
  for (const auto& c : cases) {
    out.str("");
    TypedLines typed({c.typed});
    auto got =
        confirmProductJoin(base::Context::Background(), &typed, out, kStart, kEnd, JoinPrompt());
    EXPECT_EQ(out.str(), Golden("join_prompt.txt")) << c.typed;
    EXPECT_EQ(got.allow, c.allow) << c.typed;
    EXPECT_EQ(got.compared, "") << c.typed;
    if (c.allow) {
      EXPECT_EQ(got.mechanism, "displayed_without_human_comparison");
      EXPECT_FALSE(got.err);
    } else {
      EXPECT_ERROR(got.err, ErrJoinConsentRejected) << c.typed;
    }
  }
  // The end of input is a refusal with the step's own text.
  TypedLines none({});
  EXPECT_ERROR(
      confirmProductJoin(base::Context::Background(), &none, out, kStart, kEnd, JoinPrompt()).err,
      ErrJoinConsentRejected);
}

TEST_F(ConsolePromptTest, LoginAskedAsTheGoldenAndAcceptedOnlyForTheExactWord) {
  TypedLines typed({"  LOGIN\n", "login\n"});
  auto [accepted, none] = confirmProductLogin(&typed, out, kStart, kEnd, LoginPrompt());
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(none);
  EXPECT_EQ(out.str(), Golden("login_prompt.txt"));
  auto [allow, err] = confirmProductLogin(&typed, out, kStart, kEnd, LoginPrompt());
  EXPECT_FALSE(allow);
  EXPECT_ERROR(err, ErrLoginConsentRejected);
}

TEST_F(ConsolePromptTest, ReconciliationAskedAsTheGolden) {
  TypedLines typed({"RECONCILE\n", "JOIN\n"});
  auto got = confirmProductJoin(base::Context::Background(), &typed, out, kStart, kEnd,
                                ReconciliationPrompt());
  EXPECT_TRUE(got.allow);
  EXPECT_EQ(got.mechanism, "displayed_without_human_comparison");
  EXPECT_EQ(out.str(), Golden("reconciliation_prompt.txt"));
  EXPECT_ERROR(confirmProductJoin(base::Context::Background(), &typed, out, kStart, kEnd,
                                  ReconciliationPrompt())
                   .err,
               ErrReconciliationRejected);
}

// Whatever exceeds the run's grant is refused before anything is shown or
// read.
TEST_F(ConsolePromptTest, PolicyIsCheckedBeforeAnyOutput) {
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  const struct {
    const char* name;
    std::function<cspsessionhosts::JoinConsentPrompt()> prompt;
    const base::Context* ctx;
    base::Error want;
  } joins[] = {
      {"an attachment ID",
       [] {
         auto p = JoinPrompt();
         p.Candidate.AttachmentID = cspcompanionruntime::testing::filledHash(1);
         return p;
       },
       nullptr, ErrJoinCandidatePolicy},
      {"a consent record",
       [] {
         auto p = JoinPrompt();
         p.Candidate.ConsentRecordHash = cspcompanionruntime::testing::filledHash(1);
         return p;
       },
       nullptr, ErrJoinCandidatePolicy},
      {"another grant",
       [] {
         auto p = JoinPrompt();
         p.Candidate.Capabilities.push_back("admin");
         return p;
       },
       nullptr, ErrJoinCandidatePolicy},
      {"a second-controller prompt for another candidate",
       [] {
         auto p = JoinPrompt();
         auto other = p.Candidate;
         other.ControllerName = "Someone else";
         p.Cooperative = cspcompanionruntime::testing::maintenanceCooperativePrompt(other);
         return p;
       },
       nullptr, ErrJoinCandidatePolicy},
      {"reconciliation with a second-controller prompt",
       [] {
         auto p = ReconciliationPrompt();
         p.Cooperative = cspcompanionruntime::testing::maintenanceCooperativePrompt(p.Candidate);
         return p;
       },
       nullptr, ErrReconciliationPolicy},
      {"reconciliation of another offer",
       [] {
         auto p = ReconciliationPrompt();
         p.Offer.Mode = "JOIN";
         return p;
       },
       nullptr, ErrReconciliationPolicy},
      {"an empty security code",
       [] {
         auto p = JoinPrompt();
         p.SAS.clear();
         return p;
       },
       nullptr, ErrProductJoinConfirmationUnavailable},
      {"an ended context", [] { return JoinPrompt(); }, &cancelled.ctx,
       ErrProductJoinConfirmationUnavailable},
  };
  for (const auto& c : joins) {
    std::ostringstream shown;
    TypedLines typed({"JOIN\n", "RECONCILE\n", "ADD SECOND CONTROLLER\n"});
    auto got = confirmProductJoin(c.ctx ? *c.ctx : base::Context::Background(), &typed, shown,
                                  kStart, kEnd, c.prompt());
    EXPECT_FALSE(got.allow) << c.name;
    EXPECT_ERROR(got.err, c.want) << c.name;
    EXPECT_EQ(shown.str(), "") << c.name;
    EXPECT_EQ(typed.reads(), 0u) << c.name;
  }
  EXPECT_ERROR(
      confirmProductJoin(base::Context::Background(), nullptr, out, kStart, kEnd, JoinPrompt()).err,
      ErrProductJoinConfirmationUnavailable);

  const struct {
    const char* name;
    std::function<void(cspsessionhosts::LoginConsentPrompt&)> mutate;
    base::Error want;
  } logins[] = {
      {"no consent record hash", [](auto& p) { p.Candidate.ConsentRecordHash = {}; },
       ErrLoginCandidatePolicy},
      {"no attachment ID", [](auto& p) { p.Candidate.AttachmentID = {}; }, ErrLoginCandidatePolicy},
      {"the Join profile", [](auto& p) { p.Candidate.Profile = "link_join_v1"; },
       ErrLoginCandidatePolicy},
      {"a second-controller prompt for another candidate",
       [](auto& p) {
         auto other = p.Candidate;
         other.Capabilities.clear();
         p.Cooperative = cspcompanionruntime::testing::maintenanceCooperativePrompt(other);
       },
       ErrLoginCandidatePolicy},
      {"no controller name", [](auto& p) { p.Candidate.ControllerName.clear(); },
       ErrProductLoginConfirmationUnavailable},
  };
  for (const auto& c : logins) {
    std::ostringstream shown;
    TypedLines typed({"LOGIN\n", "ADD SECOND CONTROLLER\n"});
    auto prompt = LoginPrompt();
    c.mutate(prompt);
    auto [allow, err] = confirmProductLogin(&typed, shown, kStart, kEnd, prompt);
    EXPECT_FALSE(allow) << c.name;
    EXPECT_ERROR(err, c.want) << c.name;
    EXPECT_EQ(shown.str(), "") << c.name;
    EXPECT_EQ(typed.reads(), 0u) << c.name;
  }
  EXPECT_ERROR(std::get<1>(confirmProductLogin(nullptr, out, kStart, kEnd, LoginPrompt())),
               ErrProductLoginConfirmationUnavailable);
}

TEST_F(ConsolePromptTest, ASecondControllerIsWarnedAboutFirst) {
  auto join = JoinPrompt();
  join.Cooperative = cspcompanionruntime::testing::maintenanceCooperativePrompt(join.Candidate);
  std::ostringstream warning;
  renderProductCooperativeWarning(warning, *join.Cooperative);
  const std::string question = std::string(warning.str()) +
                               "Type ADD SECOND CONTROLLER to accept shared current-user control: ";

  // "JOIN" to the warning: refused, and the Join question is never shown.
  TypedLines wrong({"JOIN\n", "JOIN\n"});
  auto refused = confirmProductJoin(base::Context::Background(), &wrong, out, kStart, kEnd, join);
  EXPECT_ERROR(refused.err, ErrSecondControllerNotAccepted);
  EXPECT_EQ(out.str(), question);
  EXPECT_EQ(wrong.reads(), 1u);

  out.str("");
  TypedLines right({" ADD SECOND CONTROLLER\n", "JOIN\n"});
  EXPECT_TRUE(
      confirmProductJoin(base::Context::Background(), &right, out, kStart, kEnd, join).allow);
  EXPECT_EQ(out.str(), question + Golden("join_prompt.txt"));

  auto login = LoginPrompt();
  login.Cooperative = cspcompanionruntime::testing::maintenanceCooperativePrompt(login.Candidate);
  std::ostringstream loginWarning;
  renderProductCooperativeWarning(loginWarning, *login.Cooperative);
  out.str("");
  TypedLines endOfInput({});
  EXPECT_ERROR(std::get<1>(confirmProductLogin(&endOfInput, out, kStart, kEnd, login)),
               ErrSecondControllerNotAccepted);
  out.str("");
  TypedLines accepted({"ADD SECOND CONTROLLER\n", "LOGIN\n"});
  EXPECT_TRUE(std::get<0>(confirmProductLogin(&accepted, out, kStart, kEnd, login)));
  EXPECT_EQ(out.str(), loginWarning.str() +
                           "Type ADD SECOND CONTROLLER to accept shared current-user control: " +
                           Golden("login_prompt.txt"));
}

}  // namespace
}  // namespace productconsole
