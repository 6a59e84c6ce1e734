#include "companion/cmd/qs-companion/console_consent_prompts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace qscompanion {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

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
      {std::string("JOIN"), true},
      {std::string(" JOIN \t\r"), true},
      {std::string("join"), false},
      {std::string("JOIN JOIN"), false},
      {std::string(""), false},
      {base::Fail(base::ErrEOF), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typedConsentWord(c.line, "JOIN"), c.accepted) << c.line.value_or("<error>");
  }
  EXPECT_TRUE(typedConsentWord(std::string("  ADD SECOND CONTROLLER "), kAddSecondControllerWord));
  EXPECT_FALSE(typedConsentWord(std::string("ADD  SECOND CONTROLLER"), kAddSecondControllerWord));
}

TEST(ConsoleConsentPrompts, TheWarningBlockShowsTheFirstActiveAttachment) {
  cspcompanionruntime::CooperativeAdmissionPrompt prompt;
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

}  // namespace
}  // namespace qscompanion
