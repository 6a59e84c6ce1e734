#include "companion/cmd/qs-companion/productconsole/maintenance_action_consent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <sstream>

#include "companion/cmd/qs-companion/productconsole/local_consent_testing.h"
#include "testkit/error_assert.h"
#include "testkit/process_gone.h"

namespace productconsole {
namespace {

using csplocalaccess::ErrDialogDataRejected;
constexpr const char* kLabel = "ABCDE-FGH23";

// Waits for a process that is not our child to be gone, through a process
// descriptor (readable once it has exited).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

cspactionpolicy::LocalActionPrompt Action(bool individual) {
  cspactionpolicy::LocalActionPrompt prompt;
  prompt.Operation.Name = "companion_system_info";
  prompt.Arguments = "{}";
  prompt.Individual = individual;
  return prompt;
}

class MaintenanceConsentTest : public ::testing::Test {
 protected:
  void Write(std::map<std::string, std::string> behaviour) {
    behaviour["log"] = Log();
    behaviour["announce"] = announcements.Path();
    package.dialog.behaviour = std::move(behaviour);
    ASSERT_FALSE(package.Write());
    nativesession::productNativeCallerConfig config;
    config.Manifest = package.dialog.tree.ManifestPath();
    config.ManifestHash = package.dialog.tree.ManifestSHA256();
    sessions = nativesession::productNativeSessions::New(config);
    consent = std::make_unique<productMaintenanceConsent>(sessions);
  }
  std::string Log() const { return package.dir / "dialog-log"; }
  std::string Hold() const { return package.dir / "hold"; }
  // Lets the dialog that waits on the hold FIFO answer (opening blocks until
  // it reads).
  void Release() {
    const int fd = ::open(Hold().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  std::future<std::tuple<std::string, base::Error>> AskAction(bool individual = false) {
    return std::async(std::launch::async, [this, individual] {
      return consent->ConfirmMaintenanceAction(base::Context::Background(), kLabel,
                                               Action(individual));
    });
  }

  testing::ConsentPackage package;
  testkit::DialogAnnouncements announcements{package.dir / "announce.sock"};
  std::shared_ptr<nativesession::productNativeSessions> sessions;
  std::unique_ptr<productMaintenanceConsent> consent;
};

TEST_F(MaintenanceConsentTest, OneDialogAtATime) {
  ASSERT_EQ(::mkfifo(Hold().c_str(), 0600), 0);
  Write({{"allow", "true"}, {"choice", "ONCE"}, {"hold", Hold()}});
  auto first = AskAction();
  ASSERT_NE(announcements.Await(), "");
  auto second = AskAction();
  Release();
  ASSERT_NE(announcements.Await(), "");  // the second dialog, once the first has ended
  Release();
  for (auto* answer : {&first, &second}) {
    auto [choice, err] = answer->get();
    EXPECT_EQ(choice, "ONCE");
    EXPECT_FALSE(err);
  }
  const auto log = Lines(testing::FileText(Log()));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with("begin "));
  EXPECT_EQ(log[1], "end " + log[0].substr(6));
  EXPECT_TRUE(log[2].starts_with("begin "));
  EXPECT_EQ(log[3], "end " + log[2].substr(6));
  EXPECT_NE(log[0], log[2]);
}

TEST_F(MaintenanceConsentTest, ClosingTheSetEndsAnOpenDialogAndRefusesTheWaiting) {
  Write({{"hang", "child"}});
  auto open = AskAction();
  std::istringstream started(announcements.Await());
  pid_t dialog = 0, child = 0;
  started >> dialog >> child;
  ASSERT_GT(dialog, 0);
  ASSERT_GT(child, 0);
  auto waiting = AskAction();
  EXPECT_FALSE(sessions->Close());
  auto [choice, err] = open.get();
  EXPECT_EQ(choice, "DENY");
  EXPECT_ERROR(err, ErrDialogDataRejected);
  testkit::AwaitProcessGone(dialog);
  testkit::AwaitProcessGone(child);
  auto [waitingChoice, waitingErr] = waiting.get();
  EXPECT_EQ(waitingChoice, "DENY");
  EXPECT_ERROR(waitingErr, ErrDialogDataRejected);
  // Later questions are refused too, with nothing started.
  EXPECT_ERROR(std::get<1>(AskAction().get()), ErrDialogDataRejected);
  EXPECT_EQ(Lines(testing::FileText(Log())).size(), 1u);
}

TEST_F(MaintenanceConsentTest, ActionRequestsAndRefusedAnswers) {
  struct Case {
    const char* name;
    std::string choice;
    bool individual;
    base::WallTime expiry;
    std::string want;
    bool rejected;
  } cases[] = {
      {"once", "ONCE", true, base::WallTime(), "ONCE", false},
      {"same function, not individual", "SAME_FUNCTION", false,
       base::WallTime::FromUnixMillis(1798380000000), "SAME_FUNCTION", false},
      {"same function for an individual consent", "SAME_FUNCTION", true, base::WallTime(), "DENY",
       true},
  };
  for (const auto& c : cases) {
    Write({{"allow", "true"}, {"choice", c.choice}});
    auto prompt = Action(c.individual);
    prompt.AuthorizationExpiry = c.expiry;
    auto [choice, err] =
        consent->ConfirmMaintenanceAction(base::Context::Background(), kLabel, prompt);
    (void)announcements.Await();
    EXPECT_EQ(choice, c.want) << c.name;
    if (c.rejected) {
      EXPECT_ERROR(err, ErrDialogDataRejected) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name;
    auto sent = csplocalaccess::DecodeDialogRequest(package.dialog.Recorded().value_or(""));
    ASSERT_TRUE(sent.has_value()) << c.name;
    EXPECT_EQ(sent->Mode, "action");
    EXPECT_EQ(sent->OtherConnections, 0);
    EXPECT_EQ(sent->Action,
              (csplocalaccess::ActionPrompt{"companion_system_info", "{}", c.individual}));
    EXPECT_EQ(sent->AccessExpiry.has_value(), !c.expiry.IsZero()) << c.name;
  }
  // No set, or an ended context: refused with nothing started.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  productMaintenanceConsent noSet(nullptr);
  for (auto [choice, err] :
       {consent->ConfirmMaintenanceAction(ended, kLabel, Action(true)),
        noSet.ConfirmMaintenanceAction(base::Context::Background(), kLabel, Action(true))}) {
    EXPECT_EQ(choice, "DENY");
    EXPECT_ERROR(err, ErrDialogDataRejected);
  }
}

TEST_F(MaintenanceConsentTest, Continuations) {
  Write({{"allow", "true"}, {"agent", "true"}, {"media", "none"}});
  const csplocalaccess::Session existing{csplocalaccess::Policy{true, "none"}, kLabel, false};
  auto [allowed, err] = consent->ConfirmMaintenanceContinuation(
      base::Context::Background(), existing, 1, base::WallTime::FromUnixMillis(1798380000000));
  (void)announcements.Await();
  EXPECT_TRUE(allowed);
  EXPECT_FALSE(err);
  auto sent = csplocalaccess::DecodeDialogRequest(package.dialog.Recorded().value_or(""));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->Mode, "continuation");
  EXPECT_EQ(sent->Existing, existing.Policy);

  // None other connected: the request is invalid and nothing starts.
  ::unlink(Log().c_str());
  auto [none, invalid] = consent->ConfirmMaintenanceContinuation(base::Context::Background(),
                                                                 existing, 0, base::WallTime());
  EXPECT_FALSE(none);
  EXPECT_ERROR(invalid, ErrDialogDataRejected);
  EXPECT_EQ(testing::FileText(Log()), "");
}

}  // namespace
}  // namespace productconsole
