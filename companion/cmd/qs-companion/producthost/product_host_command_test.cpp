// The "product-host" command as a person runs it: the built program on a
// terminal with the test runtime package. Its attempts fail (no registry is
// reachable with the build's own values), which these cases do not need.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/commandbase/vault_without_identity_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/loopback_port.h"
#include "testkit/proc_table.h"
#include "testkit/terminal_session.h"
#include "testkit/trust_factory.h"

namespace producthost {
namespace {

using testkit::TerminalSession;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kManifest = QS_TEST_RUNTIME_DIR "/QS_NATIVE_RUNTIME.json";
constexpr std::string_view kPolicyPrompt = "Confirm A, B or C: ";
constexpr std::string_view kAccessLine = "Companion access: I shows lifecycle status;";

class ProductHostCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    std::filesystem::create_directories(PackageRoot());
    std::filesystem::copy_file(QS_COMPANION_PROGRAM, Program());
    std::filesystem::permissions(Program(), std::filesystem::perms::owner_all);
  }

  std::string PackageRoot() const { return scratch_ / "package"; }
  std::string Program() const { return PackageRoot() + "/qs-companion"; }
  std::string Cache() const { return scratch_ / "cache"; }

  std::unique_ptr<TerminalSession> Run(std::vector<std::string> args,
                                       TerminalSession::Options options = {}) {
    options.argv = {Program(), "product-host"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> env = {
        {"XDG_CACHE_HOME", Cache()},
        {"XDG_CONFIG_HOME", scratch_ / "config"},
        {"HOME", scratch_ / "home"}};
    for (const auto& [name, value] : extraEnv_) env[name] = value;
    options.env = TerminalSession::EnvironmentWith(env);
    auto session = TerminalSession::Start(options);
    EXPECT_NE(session, nullptr);
    return session;
  }
  std::unique_ptr<TerminalSession> RunWithManifest(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--native-manifest", std::string(kManifest)};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }

  // The passphrase (echo off meanwhile), and on a first start the display name.
  static void Unlock(TerminalSession& s, bool firstStart) {
    ASSERT_TRUE(s.WaitFor("Vault passphrase: ")) << s.Output();
    ASSERT_TRUE(s.WaitForEcho(false));
    s.Type(std::string(kPassphrase) + "\n");
    if (firstStart) {
      ASSERT_TRUE(s.WaitFor("Companion display name: ")) << s.Output();
      s.Type("Desk\n");
    }
  }
  // Up to the running host with the relay choice given on the command line.
  std::unique_ptr<TerminalSession> StartRunning(bool firstStart, std::string_view policy = "",
                                                std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--security-relay", "auto"});
    auto s = RunWithManifest(more);
    Unlock(*s, firstStart);
    EXPECT_TRUE(s->WaitFor(kPolicyPrompt)) << s->Output();
    s->Type(std::string(policy) + "\n");
    EXPECT_TRUE(s->WaitFor(kAccessLine)) << s->Output();
    return s;
  }

  long RunDirectoryCount() const {
    const std::string run = PackageRoot() + "/run";
    if (!std::filesystem::exists(run)) return 0;
    return std::distance(std::filesystem::directory_iterator(run),
                         std::filesystem::directory_iterator());
  }

  void MakeVault(std::string_view realm) {
    commandbase::localCompanionOptions options;
    options.passphrase = base::SecretBytes(base::ByteView(
        reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()));
    options.realm = std::string(realm);
    options.displayName = "Desk";
    options.keepWaiting = true;
    options.cooperativePilot = true;
    auto running = commandbase::openLocalCompanion(PackageRoot(), std::move(options));
    ASSERT_TRUE(running) << running.error().Message();
    ASSERT_FALSE((*running)->Close());
  }

  platform::ScratchDir scratch_;
  std::map<std::string, std::string> extraEnv_;
};

std::string WithoutTitle(std::string output) {
  const std::string title = "\x1b]0;Telvora Companion\x07";
  if (output.starts_with(title)) output = output.substr(title.size());
  return output;
}

TEST_F(ProductHostCommandTest, ABadManifestOrPortFailsBeforeAnyPrompt) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--native-manifest", std::string(kManifest), "--lan-port", "0"},
      {"--native-manifest", std::string(kManifest), "--lan-port", "70000"},
      {"--native-manifest", std::string(kManifest), "extra"},
  };
  for (const auto& args : cases) {
    auto s = Run(args);
    EXPECT_EQ(s->Wait(), 1);
    EXPECT_EQ(WithoutTitle(s->Output()),
              "qs-companion: product-host requires its build-bound native runtime manifest\r\n");
  }
}

// The port is an integer flag: a value that is no number is the parser's
// error, with the usage that names the flag's type and default.
TEST_F(ProductHostCommandTest, ALANPortThatIsNoNumberIsTheFlagParsersError) {
  auto s = RunWithManifest({"--lan-port", "abc"});
  EXPECT_EQ(s->Wait(), 1);
  const std::string shown = WithoutTitle(s->Output());
  EXPECT_TRUE(
      shown.starts_with("invalid value \"abc\" for flag -lan-port: parse error\r\n"
                        "Usage of product-host:\r\n"))
      << shown;
  EXPECT_NE(shown.find("  -lan-port int\r\n    \tdirect LAN TCP port (default 47641)\r\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("build-bound native runtime manifest"), std::string::npos) << shown;
}

TEST_F(ProductHostCommandTest, InputFromAFileIsRefused) {
  const std::string file = scratch_ / "input.txt";
  std::ofstream(file) << "x\n";
  TerminalSession::Options options;
  options.stdinPath = file;
  auto s = Run({"--native-manifest", std::string(kManifest)}, options);
  EXPECT_EQ(s->Wait(), 1);
  EXPECT_EQ(WithoutTitle(s->Output()),
            "qs-companion: product-host requires an interactive local terminal\r\n");
}

TEST_F(ProductHostCommandTest, AFirstStartShowsTheRealmAndQEndsLocally) {
  auto s = RunWithManifest();
  ASSERT_TRUE(s->WaitFor("Vault passphrase: ")) << s->Output();
  ASSERT_TRUE(s->WaitForEcho(false));
  s->Type(std::string(kPassphrase) + "\n");
  ASSERT_TRUE(s->WaitFor("Companion realm: test.realm\r\nCompanion display name: ")) << s->Output();
  s->Type("Desk\n");
  ASSERT_TRUE(s->WaitFor("Security-Relay [Enter: keep saved choice, initially auto]: "))
      << s->Output();
  s->Type("\n");
  ASSERT_TRUE(s->WaitFor(kPolicyPrompt)) << s->Output();
  s->Type("b\n");
  ASSERT_TRUE(s->WaitFor(kAccessLine)) << s->Output();
  EXPECT_EQ(s->Output().find(std::string(kPassphrase)), std::string::npos);
  s->Type("q\n");
  ASSERT_TRUE(s->WaitFor("Telvora Companion ended locally.\r\n")) << s->Output();
  EXPECT_EQ(s->Wait(), 0);
  EXPECT_EQ(RunDirectoryCount(), 0);
}

TEST_F(ProductHostCommandTest, AnExistingVaultAsksNeitherRealmNorNameAndAutoSkipsTheRelay) {
  MakeVault("test.realm");
  auto s = StartRunning(false);
  EXPECT_EQ(s->Output().find("Companion realm:"), std::string::npos);
  EXPECT_EQ(s->Output().find("Companion display name:"), std::string::npos);
  EXPECT_EQ(s->Output().find("Security-Relay ["), std::string::npos);
  s->Type("Q\n");
  EXPECT_EQ(s->Wait(), 0);
}

// A vault without identity, as a first start killed after making the vault
// leaves it: the realm is shown and the name asked again, before the open,
// or by the open where a record file of the identity that the vault never
// took in made the start look like a later one.
TEST_F(ProductHostCommandTest, AVaultWithoutIdentityAsksTheNameAgain) {
  for (const bool unfinishedRecord : {false, true}) {
    SCOPED_TRACE(unfinishedRecord ? "asked by the open" : "asked before the open");
    std::filesystem::remove_all(PackageRoot() + "/data");
    ASSERT_NO_FATAL_FAILURE(commandbase::testing_util::MakeVaultWithoutIdentity(
        PackageRoot(), kPassphrase, commandbase::firstStartSettings(true, true)));
    if (unfinishedRecord) {
      ASSERT_NO_FATAL_FAILURE(
          commandbase::testing_util::PlaceUnfinishedIdentityRecord(PackageRoot()));
    }
    auto s = RunWithManifest({"--security-relay", "auto"});
    ASSERT_TRUE(s->WaitFor("Vault passphrase: ")) << s->Output();
    ASSERT_TRUE(s->WaitForEcho(false));
    s->Type(std::string(kPassphrase) + "\n");
    ASSERT_TRUE(s->WaitFor("Companion realm: test.realm\r\nCompanion display name: "))
        << s->Output();
    s->Type("Desk\n");
    ASSERT_TRUE(s->WaitFor(kPolicyPrompt)) << s->Output();
    s->Type("\n");
    ASSERT_TRUE(s->WaitFor(kAccessLine)) << s->Output();
    s->Type("Q\n");
    EXPECT_EQ(s->Wait(), 0) << s->Output();
    EXPECT_EQ(RunDirectoryCount(), 0);
  }
}

TEST_F(ProductHostCommandTest, AnUnknownExitPolicyIsNotConfirmed) {
  MakeVault("test.realm");
  auto s = RunWithManifest({"--security-relay", "auto"});
  Unlock(*s, false);
  ASSERT_TRUE(s->WaitFor(kPolicyPrompt)) << s->Output();
  s->Type("AB\n");
  ASSERT_TRUE(s->WaitFor("qs-companion: Companion exit policy was not confirmed\r\n"))
      << s->Output();
  EXPECT_EQ(s->Wait(), 1);
  EXPECT_EQ(RunDirectoryCount(), 0);
}

// The confirmed exit policy is the one the running host then keeps: I shows it.
TEST_F(ProductHostCommandTest, TheConfirmedExitPolicyIsTheOneTheRunKeeps) {
  struct Case {
    std::string_view typed;
    std::string_view status;
  };
  const Case cases[] = {
      {"b",
       "Companion lifecycle: B \u2014 park after last connection; authenticated connections: 0; "
       "admission: ready for new connections.\r\n"},
      {"",
       "Companion lifecycle: C \u2014 keep ready; authenticated connections: 0; "
       "admission: ready for new connections.\r\n"},
  };
  MakeVault("test.realm");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("typed \"") + std::string(c.typed) + "\"");
    auto s = StartRunning(false, c.typed);
    s->Type("I\n");
    ASSERT_TRUE(s->WaitFor(c.status)) << s->Output();
    s->Type("Q\n");
    ASSERT_TRUE(s->WaitFor("Telvora Companion ended locally.\r\n")) << s->Output();
    EXPECT_EQ(s->Wait(), 0);
    EXPECT_EQ(RunDirectoryCount(), 0);
  }
}

TEST_F(ProductHostCommandTest, AnIdentityOfAnotherRealmIsRefusedAndThePackageClosed) {
  MakeVault("other.realm");
  auto s = RunWithManifest({"--security-relay", "auto"});
  Unlock(*s, false);
  ASSERT_TRUE(s->WaitFor(
      "qs-companion: portable Companion identity realm does not match the signed package\r\n"))
      << s->Output();
  EXPECT_EQ(s->Wait(), 1);
  EXPECT_EQ(RunDirectoryCount(), 0);
}

// The processes the program started, as /proc lists them for its threads.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

TEST_F(ProductHostCommandTest, SignalsAndTheEndOfInputEndWithStatusOne) {
  MakeVault("test.realm");
  struct row {
    std::string name;
    std::function<void(TerminalSession&)> end;
  };
  const row rows[] = {
      {"Ctrl-C", [](TerminalSession& s) { s.Type("\x03"); }},
      {"SIGTERM", [](TerminalSession& s) { s.Signal(SIGTERM); }},
      {"end of input", [](TerminalSession& s) { s.Type("\x04"); }},
      {"SIGHUP", [](TerminalSession& s) { s.Signal(SIGHUP); }},
  };
  for (const row& r : rows) {
    auto s = StartRunning(false);
    const std::vector<pid_t> children = ChildrenOf(s->pid());
    r.end(*s);
    EXPECT_EQ(s->Wait(), 1) << r.name << s->Output();
    // None of the companion's children outlives it.
    for (pid_t child : children) {
      EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", child)))
          << r.name << " child " << child;
    }
    EXPECT_EQ(s->Output().find("Telvora Companion ended locally."), std::string::npos) << r.name;
    // The orderly shutdown ran: the run directory is gone and the lease is
    // free for the next start.
    EXPECT_EQ(RunDirectoryCount(), 0) << r.name;
  }
  auto again = StartRunning(false);
  again->Type("q\n");
  EXPECT_EQ(again->Wait(), 0);
}

#ifdef QS_COMPANION_LOOPBACK_PROGRAM
using testkit::FreeLoopbackPort;

// The loopback companion on a trust set made now (the build's own set has run
// out), so that direct LAN starts; its invitations go to a closed loopback
// mailbox and fail silently.
class ProductHostLANTest : public ProductHostCommandTest {
 protected:
  void SetUp() override {
    ProductHostCommandTest::SetUp();
    std::filesystem::remove(Program());
    std::filesystem::copy_file(QS_COMPANION_LOOPBACK_PROGRAM, Program());
    std::filesystem::permissions(Program(), std::filesystem::perms::owner_all);
    const std::uint64_t nowMS = std::uint64_t(*base::SystemWallClock().Now().UnixMillis());
    testkit::TrustFactory trust;
    const std::string file = scratch_ / "trust";
    std::ofstream(file) << testkit::TrustFactory::EmbeddedTrustFile(
        trust.TestChannelEmbeddedTrust(nowMS / 1000 * 1000 - 60000));
    extraEnv_ = {{"QS_LOOPBACK_TRUST_FILE", file},
                 {"QS_LOOPBACK_MAILBOX_URL", "ws://127.0.0.1:1/v1"}};
  }
};

TEST_F(ProductHostLANTest, LOpensTheLANPortMShowsItLClosesItAndParkedLChangesNothing) {
  MakeVault("test.realm");
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  auto s = StartRunning(false, "", {"--lan-bind", "127.0.0.1", "--lan-port", std::to_string(port)});
  std::size_t mark = s->Output().size();
  s->Type("l\n");
  ASSERT_TRUE(
      s->WaitFor("Direct Companion LAN access enabled. Press V to show its address and temporary "
                 "password; L closes the LAN port.\r\n",
                 mark))
      << s->Output();
  EXPECT_TRUE(testkit::LoopbackListening(port));
  mark = s->Output().size();
  s->Type("m\n");
  ASSERT_TRUE(s->WaitFor(fmt::format("Direct LAN: active, port {}\r\n", port), mark))
      << s->Output();
  constexpr std::string_view kPasswordLabel = "Companion LAN temporary password: ";
  ASSERT_TRUE(s->WaitFor(kPasswordLabel, mark)) << s->Output();
  ASSERT_TRUE(s->WaitFor("\r\n", s->Output().find(kPasswordLabel, mark))) << s->Output();
  std::smatch password;
  const std::string shown = s->Output().substr(mark);
  ASSERT_TRUE(std::regex_search(shown, password,
                                std::regex("Companion LAN temporary password: ([^\r\n]*)\r\n")))
      << shown;
  EXPECT_EQ(password[1].length(), 48u);
  mark = s->Output().size();
  s->Type("l\n");
  ASSERT_TRUE(s->WaitFor("Direct Companion LAN access disabled; LAN port closed.\r\n", mark))
      << s->Output();
  EXPECT_FALSE(testkit::LoopbackListening(port));
  // Parked, the LAN port stays as it is.
  mark = s->Output().size();
  s->Type("p\n");
  ASSERT_TRUE(s->WaitFor("Companion parked. New connections are closed;", mark)) << s->Output();
  mark = s->Output().size();
  s->Type("l\n");
  ASSERT_TRUE(s->WaitFor("Direct LAN could not be changed.\r\n", mark)) << s->Output();
  EXPECT_FALSE(testkit::LoopbackListening(port));
  s->Type("q\n");
  EXPECT_EQ(s->Wait(), 0) << s->Output();
}
#endif

}  // namespace
}  // namespace producthost
