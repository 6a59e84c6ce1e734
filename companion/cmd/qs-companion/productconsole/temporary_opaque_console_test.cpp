// The built program's manifest start on a terminal: the temporary OPAQUE
// menu, the guide and the command loop, with testkit's fake link target.
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_console.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "companion/internal/platform/scratch_dir.h"
#include "testkit/terminal_session.h"

namespace productconsole {
namespace {

using testkit::TerminalSession;

constexpr std::string_view kPassphrase = "correct horse battery staple";
const std::string kManifest = std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TemporaryOPAQUEConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    std::filesystem::create_directories(PackageRoot());
    std::filesystem::copy_file(QS_COMPANION_PROGRAM, Program());
    std::filesystem::permissions(Program(), std::filesystem::perms::owner_all);
  }
  std::string PackageRoot() const { return scratch_ / "package"; }
  std::string Program() const { return PackageRoot() + "/qs-companion"; }
  std::string BehaviourFile() const { return scratch_ / "qs-e2ee.behaviour"; }
  std::string RecordFile() const { return scratch_ / "record"; }
  std::string PidFile() const { return scratch_ / "pid"; }

  void Behaviour(const std::string& text) {
    std::ofstream(BehaviourFile()) << "record=" << RecordFile() << "\npidfile=" << PidFile() << "\n"
                                   << text;
  }

  // Starts the manifest console and opens a new package with kPassphrase,
  // up to the temporary OPAQUE menu's prompt.
  std::unique_ptr<TerminalSession> StartToMenu() {
    TerminalSession::Options options;
    options.argv = {Program(), "console", "--native-manifest", kManifest};
    options.env = TerminalSession::EnvironmentWith({{"XDG_CACHE_HOME", scratch_ / "cache"},
                                                    {"XDG_CONFIG_HOME", scratch_ / "config"},
                                                    {"QS_FAKE_E2EE_BEHAVIOUR", BehaviourFile()}});
    auto s = TerminalSession::Start(options);
    EXPECT_NE(s, nullptr);
    if (!s) return s;
    EXPECT_TRUE(s->WaitFor("> ")) << s->Output();
    s->Type("1\n");
    EXPECT_TRUE(s->WaitFor("Vault passphrase: ")) << s->Output();
    EXPECT_TRUE(s->WaitForEcho(false));
    s->Type(std::string(kPassphrase) + "\n");
    EXPECT_TRUE(s->WaitFor("): ")) << s->Output();
    s->Type("example.org\n");
    EXPECT_TRUE(s->WaitFor("Companion display name: "));
    s->Type("Front desk\n");
    EXPECT_TRUE(s->WaitFor("Q  Stop Companion\r\n> ")) << s->Output();
    return s;
  }

  // Chooses the relay route with the default endpoint.
  void ChooseRelay(TerminalSession& s) {
    s.Type("R\n");
    ASSERT_TRUE(s.WaitFor("Relay host:port [" + std::string(defaultTemporaryRelay()) + "]: "))
        << s.Output();
    s.Type("\n");
  }

  // The session's run directories in the package (none once the program ended).
  int TemporaryRunRoots() const {
    int n = 0;
    const std::string run = PackageRoot() + "/run";
    if (!std::filesystem::exists(run)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(run))
      n += e.path().filename().string().starts_with("temporary-opaque-");
    return n;
  }

  platform::ScratchDir scratch_;
};

const std::string kWaiting =
    "line={\"state\":\"waiting_for_controller\",\"endpoint_type\":\"companion\"}\n";

TEST_F(TemporaryOPAQUEConsoleTest, RelayWithDefaultEndpointPrintsGuideAndAnswersCommands) {
  Behaviour(kWaiting + "wait=true\n");
  auto s = StartToMenu();
  ASSERT_NE(s, nullptr);
  ASSERT_NO_FATAL_FAILURE(ChooseRelay(*s));
  ASSERT_TRUE(s->WaitFor("Q stops Companion.\r\n")) << s->Output();
  EXPECT_EQ(s->Output().find("Numeric LAN address"), std::string::npos);
  const std::string record = ReadFile(RecordFile());
  EXPECT_NE(record.find("--relay-tcp\n" + std::string(defaultTemporaryRelay()) + "\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("--route-mode\nrelay\nfiles ok\n"), std::string::npos) << record;
  EXPECT_NE(s->Output().find("\r\nCopy this complete one-session guide to the agent:\r\n\r\n"
                             "QS_AGENT_HAPPY_PATH_V1 / STANDALONE TEMPORARY OPAQUE COMPANION\r\n"),
            std::string::npos);
  EXPECT_EQ(TemporaryRunRoots(), 1);

  std::size_t from = s->Output().size();
  s->Type("c\n");
  ASSERT_TRUE(s->WaitFor("QS_AGENT_HAPPY_PATH_V1", from)) << s->Output();
  from = s->Output().size();
  s->Type(" V \n");
  ASSERT_TRUE(s->WaitFor("Expires: ", from)) << s->Output();
  ASSERT_TRUE(s->WaitFor("Z\r\n", from)) << s->Output();
  const std::string shown = s->Output().substr(from);
  EXPECT_TRUE(std::regex_search(
      shown, std::regex("Companion ID: [0-9]{9}\r\nTemporary password: [0-9a-f]{48}\r\nRelay: " +
                        std::regex_replace(std::string(defaultTemporaryRelay()), std::regex("[.]"),
                                           "\\.") +
                        "\r\nExpires: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\r\n")))
      << shown;
  s->Type("q\n");
  EXPECT_EQ(s->Wait(), 0) << s->Output();
  EXPECT_EQ(TemporaryRunRoots(), 0);
}

TEST_F(TemporaryOPAQUEConsoleTest, EndingsBeforeAndAfterTheGuide) {
  struct Case {
    const char* name;
    std::string behaviour;
    std::string type;   // typed at the menu
    bool killTarget;    // the target is ended once the guide is printed
    std::string after;  // typed once the guide is printed
    int status;
    std::string tail;
  };
  const Case cases[] = {
      {"route refused", "wait=true\n", "x\n", false, "", 1,
       "qs-companion: temporary OPAQUE route selection rejected\r\n"},
      {"target exits first", "exit=2\n", "", false, "", 1,
       "qs-companion: temporary OPAQUE target stopped before publishing its guide\r\n"},
      {"target ends in the loop", kWaiting + "wait=true\n", "", true, "", 1,
       "qs-companion: temporary OPAQUE target stopped\r\n"},
      {"end of input in the loop", kWaiting + "wait=true\n", "", false, "\x04", 1,
       "qs-companion: EOF\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(RecordFile());
    std::filesystem::remove(PidFile());
    std::filesystem::remove_all(PackageRoot() + "/data");
    Behaviour(c.behaviour);
    auto s = StartToMenu();
    ASSERT_NE(s, nullptr);
    if (!c.type.empty()) {
      s->Type(c.type);
    } else {
      ASSERT_NO_FATAL_FAILURE(ChooseRelay(*s));
    }
    if (c.killTarget || !c.after.empty()) {
      ASSERT_TRUE(s->WaitFor("Q stops Companion.\r\n")) << s->Output();
    }
    if (c.killTarget) {
      const pid_t pid = std::stoi(ReadFile(PidFile()));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    if (!c.after.empty()) s->Type(c.after);
    EXPECT_EQ(s->Wait(), c.status) << s->Output();
    EXPECT_TRUE(s->Output().ends_with(c.tail)) << s->Output();
    EXPECT_EQ(TemporaryRunRoots(), 0);
    if (std::string(c.name) == "route refused") {
      EXPECT_FALSE(std::filesystem::exists(RecordFile()));
    }
  }
}

TEST_F(TemporaryOPAQUEConsoleTest, CtrlCWhileWaitingForTheGuideEndsWithoutError) {
  Behaviour("wait=true\n");
  auto s = StartToMenu();
  ASSERT_NE(s, nullptr);
  ASSERT_NO_FATAL_FAILURE(ChooseRelay(*s));
  // The target has started and the console waits for its guide. The target
  // writes its pid file after its record: once both are there it waits.
  const auto started = [&] {
    return std::filesystem::exists(RecordFile()) && std::filesystem::exists(PidFile());
  };
  for (int i = 0; i < 6000 && !started(); ++i) {
    ASSERT_FALSE(s->WaitFor("qs-companion: ", 0, std::chrono::milliseconds(10)));
  }
  ASSERT_TRUE(started());
  EXPECT_EQ(TemporaryRunRoots(), 1);
  s->Type("\x03");
  EXPECT_EQ(s->Wait(), 0) << s->Output();
  EXPECT_EQ(TemporaryRunRoots(), 0);
  const pid_t pid = std::stoi(ReadFile(PidFile()));
  EXPECT_NE(::kill(pid, 0), 0);  // the target's group was killed with the session
}

TEST_F(TemporaryOPAQUEConsoleTest, ASilentTargetTimesOut) {
  Behaviour("wait=true\n");
  auto s = StartToMenu();
  ASSERT_NE(s, nullptr);
  ASSERT_NO_FATAL_FAILURE(ChooseRelay(*s));
  EXPECT_EQ(s->Wait(std::chrono::seconds(120)), 1) << s->Output();
  EXPECT_TRUE(
      s->Output().ends_with("qs-companion: temporary OPAQUE connection guide timed out\r\n"))
      << s->Output();
  EXPECT_EQ(TemporaryRunRoots(), 0);
}

}  // namespace
}  // namespace productconsole
