#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/csplocalaccess/testdata_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/continuous/clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_dialog.h"

namespace csplocalaccess {
namespace {

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

DialogRequest NewRequest() {
  DialogRequest r;
  r.RequestID = kID;
  r.Mode = std::string(kModeNew);
  r.Language = "de";
  r.ConnectionLabel = "ABCDE-23456";
  return r;
}

class RunDialogTest : public ::testing::Test {
 protected:
  platform::ScratchDir scratch_;
  testkit::FakeConsentDialog dialog_{scratch_.path(), QS_FAKE_CONSENT_DIALOG_PROGRAM};

  // Writes and verifies the package; the dialog renderer's path.
  std::string Program(std::map<std::string, std::string> behaviour) {
    dialog_.behaviour = std::move(behaviour);
    EXPECT_FALSE(dialog_.Write());
    auto verified = nativepackage::verifyProductNativePackage(dialog_.tree.ManifestPath(),
                                                              dialog_.tree.ManifestSHA256());
    EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error().Message());
    return verified ? verified->consentDialog : std::string();
  }
};

TEST_F(RunDialogTest, AnswerComesBackValidatedAndTheRequestCarriesTheWindow) {
  const std::string program =
      Program({{"allow", "true"}, {"agent", "false"}, {"media", "view"}, {"receipt", "true"}});
  ASSERT_EQ(program, dialog_.tree.PathOf("bin/qs-consent-dialog"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(10),
                                         base::SystemContinuousClock());
  const std::int64_t before = base::SystemContinuousClock().Now().Nanos();
  const DialogResponse response = ASSERT_VALUE(RunDialog(ctx, program, NewRequest()));
  const std::int64_t after = base::SystemContinuousClock().Now().Nanos();
  cancel();
  EXPECT_EQ(response, (DialogResponse{kID, true, Policy{false, "view"}, true, ""}));

  const auto seen = dialog_.Recorded();
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(seen->back(), '\n');
  const DialogRequest sent = ASSERT_VALUE(DecodeDialogRequest(*seen));
  ASSERT_TRUE(sent.DecisionWindow.has_value());
  EXPECT_GE(sent.DecisionWindow->AnchorNs, before);
  EXPECT_LE(sent.DecisionWindow->AnchorNs, after);
  EXPECT_EQ(sent.DecisionWindow->AnchorNs + sent.DecisionWindow->DurationNs,
            ctx.Deadline()->Nanos());
  DialogRequest withoutWindow = sent;
  withoutWindow.DecisionWindow.reset();
  EXPECT_EQ(withoutWindow, NewRequest());
  EXPECT_EQ(*seen, EncodeDialogRequest(sent));
}

TEST_F(RunDialogTest, WithoutDeadlineTheRequestKeepsItsOwnWindow) {
  const std::string program = Program({{"allow", "false"}});
  DialogRequest request = NewRequest();
  request.DecisionWindow = DecisionWindow{7, 9};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_EQ(ASSERT_VALUE(RunDialog(ctx, program, request)),
            (DialogResponse{kID, false, std::nullopt, false, ""}));
  cancel();
  EXPECT_EQ(dialog_.Recorded(), EncodeDialogRequest(request));
  request.DecisionWindow.reset();
  EXPECT_TRUE(RunDialog(base::Context::Background(), program, request).has_value());
  EXPECT_EQ(dialog_.Recorded(), EncodeDialogRequest(request));
}

TEST_F(RunDialogTest, RefusedBeforeAnyStart) {
  const std::string program = Program({{"allow", "false"}});
  auto& clock = base::SystemContinuousClock();
  auto [past, cancelPast] =
      base::WithDeadline(base::Context::Background(), clock.Now() - std::chrono::seconds(1), clock);
  auto [far, cancelFar] =
      base::WithTimeout(base::Context::Background(), std::chrono::hours(25), clock);
  auto [ended, cancelEnded] = base::WithCancel(base::Context::Background());
  cancelEnded();
  DialogRequest invalid = NewRequest();
  invalid.Language = "fr";
  const struct {
    const char* name;
    base::Context ctx;
    std::string program;
    DialogRequest request;
  } cases[] = {
      {"past deadline", past, program, NewRequest()},
      {"deadline 25 h away", far, program, NewRequest()},
      {"ended context", ended, program, NewRequest()},
      {"relative path", base::Context::Background(), "bin/qs-consent-dialog", NewRequest()},
      {"invalid request", base::Context::Background(), program, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_RESULT_ERROR(RunDialog(c.ctx, c.program, c.request), ErrDialogDataRejected);
    EXPECT_FALSE(dialog_.Recorded().has_value());
  }
  cancelPast();
  cancelFar();
}

TEST_F(RunDialogTest, FaultyDialogsAreRefused) {
  const std::map<std::string, std::string> allowView = {
      {"allow", "true"}, {"agent", "false"}, {"media", "view"}};
  auto with = [&](std::string name, std::string value) {
    auto b = allowView;
    b[name] = value;
    return b;
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> behaviour;
  } cases[] = {
      {"exit 1", with("exit", "1")},
      {"2 MiB + 1 bytes", with("shape", "oversize")},
      {"wrong id", with("shape", "wrong_id")},
      {"duplicate member", with("shape", "duplicate_member")},
      {"depth 9", with("shape", "depth9")},
      {"view with agent", with("agent", "true")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = Program(c.behaviour);
    EXPECT_RESULT_ERROR(RunDialog(base::Context::Background(), program, NewRequest()),
                        ErrDialogDataRejected);
    EXPECT_TRUE(dialog_.Recorded().has_value());
  }
}

TEST_F(RunDialogTest, AnAnswerOfExactlyTheOutputBoundIsRead) {
  const std::string program =
      Program({{"allow", "true"}, {"agent", "false"}, {"media", "view"}, {"pad", "2097152"}});
  EXPECT_EQ(ASSERT_VALUE(RunDialog(base::Context::Background(), program, NewRequest())),
            (DialogResponse{kID, true, Policy{false, "view"}, false, ""}));
}

TEST_F(RunDialogTest, EndingTheContextKillsTheDialogAndItsChild) {
  // Orphans of the dialog come to this process, so their end can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* hang : {"self", "child"}) {
    SCOPED_TRACE(hang);
    testkit::DialogAnnouncements announcements(scratch_ / "announce.sock");
    ASSERT_TRUE(announcements.Listening());
    const std::string program = Program({{"hang", hang}, {"announce", announcements.Path()}});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Result<DialogResponse> result = base::Fail(base::Error::New("not run"));
    std::thread run([&, ctx = ctx] {
      result = RunDialog(ctx, program, NewRequest());
      announcements.Release();
    });
    const std::string line = announcements.Await();
    pid_t pid = 0, child = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &pid, &child), 2) << line;
    cancel();
    run.join();
    EXPECT_RESULT_ERROR(result, ErrDialogDataRejected);
    // RunDialog reaped the dialog itself; its child, killed with the group, is
    // ours to reap now. A child that was missed ends itself by SIGALRM.
    EXPECT_EQ(::kill(pid, 0), -1);
    if (child > 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(RunDialogTest, StreamsHeldOpenAfterTheExitRefuseAndTheGroupIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testkit::DialogAnnouncements announcements(scratch_ / "announce.sock");
  ASSERT_TRUE(announcements.Listening());
  // The dialog answers and exits 0, but a child it left keeps standard output
  // open: after two seconds the run gives up on the streams and refuses.
  const std::string program =
      Program({{"allow", "false"}, {"hang", "leave"}, {"announce", announcements.Path()}});
  base::Result<DialogResponse> result = base::Fail(base::Error::New("not run"));
  std::thread run([&] {
    result = RunDialog(base::Context::Background(), program, NewRequest());
    announcements.Release();
  });
  const std::string line = announcements.Await();
  run.join();
  EXPECT_RESULT_ERROR(result, ErrDialogDataRejected);
  pid_t pid = 0, child = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &pid, &child), 2) << line;
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The descriptors this process has open.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(entry.path().filename().string());
  return fds;
}

TEST_F(RunDialogTest, NoDescriptorOrProcessOutlivesARun) {
  // A request larger than a pipe holds: a dialog that never reads it exits
  // while the request is still being written.
  DialogRequest request = NewRequest();
  PresentationCard& card = request.Card.emplace();
  card.Name = "Ada Admin";
  card.Company = "Quorvel GmbH";
  card.IssuedAt = base::WallTime::FromUnixMillis(1767323045000);
  card.ValidUntil = base::WallTime::FromUnixMillis(1767323045000 + 86400000);
  card.AvatarPNG = testing::ReadTestData("image_71680.png");
  card.CompanyLogoPNG = card.AvatarPNG;
  ASSERT_FALSE(request.Validate());
  ASSERT_GT(EncodeDialogRequest(request).size(), std::size_t(2 * 65536));

  const std::map<std::string, std::string> allowView = {
      {"allow", "true"}, {"agent", "false"}, {"media", "view"}};
  auto with = [&](std::string name, std::string value) {
    auto b = allowView;
    b[name] = value;
    return b;
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> behaviour;
    bool answered;
  } cases[] = {
      {"answers", allowView, true},
      {"never reads its input", with("stdin", "ignore"), false},
      {"exit 1", with("exit", "1"), false},
      {"2 MiB + 1 bytes", with("shape", "oversize"), false},
      {"leaves a child holding its output", with("hang", "leave"), false},
  };
  // A first run, so whatever the process sets up once is in place.
  ASSERT_TRUE(RunDialog(base::Context::Background(), Program(allowView), request).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = Program(c.behaviour);
    const std::set<std::string> before = OpenDescriptors();
    EXPECT_EQ(RunDialog(base::Context::Background(), program, request).has_value(), c.answered);
    EXPECT_EQ(OpenDescriptors(), before);
    // The dialog is reaped: this process has no child left.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(RunDialogTest, AnUnreadableClockRefuses) {
  const std::string program = Program({{"allow", "false"}});
  struct BrokenClock : continuous::Clock {
    base::Result<std::int64_t> Now() override {
      return base::Fail(continuous::ErrSystemClockUnavailable);
    }
  } broken;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1),
                                         base::SystemContinuousClock());
  EXPECT_RESULT_ERROR(RunDialog(ctx, program, NewRequest(), broken), ErrDialogDataRejected);
  EXPECT_FALSE(dialog_.Recorded().has_value());
  cancel();
  // Without a deadline the clock is not read.
  EXPECT_TRUE(RunDialog(base::Context::Background(), program, NewRequest(), broken).has_value());
}

}  // namespace
}  // namespace csplocalaccess
