// The two commands through the built program and the test runtime package,
// whose dialog renderer is the fake dialog (its behaviour named in the
// environment).
#include "companion/cmd/qs-companion/mobilehost/mobile_consent_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>

#include "companion/cmd/qs-companion/productconsole/local_consent_testing.h"
#include "companion/csplocalaccess/dialog.h"
#include "testkit/fake_consent_dialog.h"
#include "testkit/process_gone.h"
#include "testkit/terminal_session.h"

namespace mobilehost {
namespace {

using testkit::TerminalSession;
const std::string kManifest = std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json";

csplocalaccess::DialogRequest MobileRequest() {
  csplocalaccess::DialogRequest r;
  r.RequestID = std::string(32, 'a');
  r.Mode = "mobile_ai";
  r.Language = "de";
  r.ConnectionLabel = "ABCDE-FGH23";
  r.ComparisonCode = "K7Q2M6XA";
  r.AccessExpiry = base::WallTime::FromUnixMillis(1798380000000);
  r.Platform = "windows";
  r.Lifecycle = "end";
  return r;
}

class MobileCommandsTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::optional<int> status;
    std::string out, err;
  };

  std::string Path(const std::string& name) const { return dir / name; }

  void Behaviour(const std::map<std::string, std::string>& values) {
    std::ofstream out(Path("behaviour"));
    out << "record=" << Path("dialog-request.json") << "\n"
        << "announce=" << announcements.Path() << "\n";
    for (const auto& [name, value] : values) out << name << "=" << value << "\n";
  }

  std::unique_ptr<TerminalSession> Start(const std::vector<std::string>& args,
                                         const std::string& input) {
    std::ofstream(Path("stdin"), std::ios::binary) << input;
    TerminalSession::Options o;
    o.argv = {QS_COMPANION_PROGRAM};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env =
        TerminalSession::EnvironmentWith({{"QS_FAKE_CONSENT_DIALOG_BEHAVIOUR", Path("behaviour")}});
    o.stdinPath = Path("stdin");
    o.stdoutPath = Path("stdout");
    o.stderrPath = Path("stderr");
    ::unlink(Path("dialog-request.json").c_str());
    return TerminalSession::Start(o);
  }
  Outcome Finish(TerminalSession& s) {
    Outcome o;
    o.status = s.Wait();
    o.out = productconsole::testing::FileText(Path("stdout"));
    o.err = productconsole::testing::FileText(Path("stderr"));
    return o;
  }
  Outcome Run(const std::vector<std::string>& args, const std::string& input) {
    auto s = Start(args, input);
    EXPECT_NE(s, nullptr);
    return s ? Finish(*s) : Outcome{};
  }
  // Waits for the end on another task; an end without the dialog's
  // announcement releases the test's wait for it.
  std::future<Outcome> FinishThenRelease(TerminalSession& s) {
    return std::async(std::launch::async, [this, &s] {
      Outcome o = Finish(s);
      announcements.Release();
      return o;
    });
  }
  bool DialogRan() const { return ::access(Path("dialog-request.json").c_str(), F_OK) == 0; }

  platform::ScratchDir dir;
  testkit::DialogAnnouncements announcements{dir / "announce.sock"};
};

constexpr const char* kRejected = "qs-companion: local consent dialog data rejected\n";

TEST_F(MobileCommandsTest, SecureConsentInputRefusals) {
  Behaviour({{"allow", "true"}, {"agent", "true"}, {"media", "none"}});
  const std::string valid = csplocalaccess::EncodeDialogRequest(MobileRequest());
  auto withMode = MobileRequest();
  withMode.Mode = "new";
  withMode.ComparisonCode.clear();
  withMode.Platform.clear();
  withMode.Lifecycle.clear();
  auto linux = MobileRequest();
  linux.Platform = "linux";
  std::string over = valid;
  over.resize(4097, ' ');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"timeout 0", {"--native-manifest", kManifest, "--timeout-ms", "0"}, valid},
      {"timeout 120001", {"--native-manifest", kManifest, "--timeout-ms=120001"}, valid},
      {"timeout absent", {"-native-manifest", kManifest}, valid},
      {"timeout not a number", {"--native-manifest", kManifest, "--timeout-ms", "5s"}, valid},
      {"an extra argument",
       {"--native-manifest", kManifest, "--timeout-ms", "1000", "extra"},
       valid},
      {"an unknown flag",
       {"--native-manifest", kManifest, "--timeout-ms", "1000", "--help"},
       valid},
      {"4097 bytes", {"--native-manifest", kManifest, "--timeout-ms", "1000"}, over},
      {"two objects", {"--native-manifest", kManifest, "--timeout-ms", "1000"}, valid + valid},
      {"mode new",
       {"--native-manifest", kManifest, "--timeout-ms", "1000"},
       csplocalaccess::EncodeDialogRequest(withMode)},
      {"platform linux",
       {"--native-manifest", kManifest, "--timeout-ms", "1000"},
       csplocalaccess::EncodeDialogRequest(linux)},
  };
  ASSERT_FALSE(withMode.Validate());
  ASSERT_FALSE(linux.Validate());
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mobile-secure-consent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Run(args, c.input);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err, kRejected) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_FALSE(DialogRan()) << c.name;
  }
}

TEST_F(MobileCommandsTest, SecureConsentAnswersOnce) {
  Behaviour({{"allow", "true"}, {"agent", "true"}, {"media", "none"}});
  std::string exact = csplocalaccess::EncodeDialogRequest(MobileRequest());
  exact.resize(4096, ' ');
  auto o = Run({"mobile-secure-consent", "-native-manifest=" + kManifest, "-timeout-ms", "120000"},
               exact);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\"request_id\":\"" + std::string(32, 'a') +
                       "\",\"allow\":true,\"policy\":{\"agent\":true,\"media\":\"none\"}}\n");
  auto seen = csplocalaccess::DecodeDialogRequest(
      productconsole::testing::FileText(Path("dialog-request.json")));
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->DecisionWindow.has_value());
  EXPECT_GT(seen->DecisionWindow->DurationNs, 0);
  EXPECT_LE(seen->DecisionWindow->DurationNs, 120000000000);

  // The person's refusal is an answer, not an error.
  Behaviour({{"allow", "false"}});
  auto refused =
      Run({"mobile-secure-consent", "--native-manifest", kManifest, "--timeout-ms", "120000"},
          csplocalaccess::EncodeDialogRequest(MobileRequest()));
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, "{\"request_id\":\"" + std::string(32, 'a') + "\",\"allow\":false}\n");
}

TEST_F(MobileCommandsTest, SecureConsentLimitEndsTheDialog) {
  Behaviour({{"hang", "self"}});
  // A limit that runs out before the dialog is up (a busy machine) proves
  // nothing about an open dialog: the limit grows until the dialog was seen.
  for (int limitMs = 300;; limitMs *= 4) {
    auto s = Start({"mobile-secure-consent", "--native-manifest", kManifest, "--timeout-ms",
                    std::to_string(std::min(limitMs, 120000))},
                   csplocalaccess::EncodeDialogRequest(MobileRequest()));
    ASSERT_NE(s, nullptr);
    auto finished = FinishThenRelease(*s);
    std::istringstream started(announcements.Await());
    pid_t dialog = 0;
    started >> dialog;
    auto o = finished.get();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, kRejected);
    EXPECT_EQ(o.out, "");
    if (dialog == 0 && limitMs < 120000) continue;
    ASSERT_GT(dialog, 0) << o.err;
    testkit::AwaitProcessGone(dialog);
    break;
  }
}

// The input is the terminal, which never ends: the time limit does.
TEST_F(MobileCommandsTest, SecureConsentInputThatNeverEndsMeetsTheLimit) {
  Behaviour({{"allow", "true"}, {"agent", "true"}, {"media", "none"}});
  TerminalSession::Options o;
  o.argv = {QS_COMPANION_PROGRAM, "mobile-secure-consent",
            "--native-manifest",  kManifest,
            "--timeout-ms",       "300"};
  o.env =
      TerminalSession::EnvironmentWith({{"QS_FAKE_CONSENT_DIALOG_BEHAVIOUR", Path("behaviour")}});
  o.stdoutPath = Path("stdout");
  o.stderrPath = Path("stderr");
  auto s = TerminalSession::Start(o);
  ASSERT_NE(s, nullptr);
  s->Type(csplocalaccess::EncodeDialogRequest(MobileRequest()));
  auto out = Finish(*s);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, kRejected);
  EXPECT_EQ(out.out, "");
  EXPECT_FALSE(DialogRan());
}

TEST_F(MobileCommandsTest, CustomerWindowEchoesFramesThroughTheCompanionsStreams) {
  Behaviour({});
  auto o = Run({"mobile-customer-window", "--native-manifest", kManifest},
               "{\"kind\":\"a\"}\n{\"kind\":\"b\"}\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "echo:{\"kind\":\"a\"}\necho:{\"kind\":\"b\"}\n");
  EXPECT_EQ(o.err, "");

  Behaviour({{"window_exit", "4"}});
  auto failed = Run({"mobile-customer-window", "--native-manifest", kManifest}, "");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "qs-companion: exit status 4\n");
}

TEST_F(MobileCommandsTest, CustomerWindowRefusalsStartNothing) {
  Behaviour({});
  const std::string german =
      "qs-companion: Das Companion-Fenster konnte nicht zuverlässig geöffnet werden. Bitte die "
      "Anwendung erneut "
      "öffnen.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--native-manifest", kManifest, "extra"}, german},
      {{"--native-manifest="}, german},
      {{"--window", "x"}, german},
      {{"--native-manifest", dir / "missing.json"},
       "qs-companion: Mobile customer renderer package verification failed\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mobile-customer-window"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Run(args, "{}\n");
    EXPECT_EQ(o.status, 1) << c.args.back();
    EXPECT_EQ(o.err, c.err) << c.args.back();
    EXPECT_EQ(o.out, "") << c.args.back();
  }
}

TEST_F(MobileCommandsTest, CustomerWindowEndsItsRendererOnSIGTERM) {
  Behaviour({{"window", "hang"}});
  auto s = Start({"mobile-customer-window", "--native-manifest", kManifest}, "");
  ASSERT_NE(s, nullptr);
  auto finished = FinishThenRelease(*s);
  std::istringstream started(announcements.Await());
  pid_t renderer = 0;
  started >> renderer;
  if (renderer > 0) ::kill(s->pid(), SIGTERM);
  auto o = finished.get();
  ASSERT_GT(renderer, 0) << o.err;
  testkit::AwaitProcessGone(renderer);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace mobilehost
