// The built program on a terminal: the help, the command table's refusals,
// the local portable start and the instance lease between real processes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/commandbase/vault_without_identity_testing.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/terminal_session.h"

namespace qscompanion {
namespace {

using testkit::TerminalSession;

constexpr std::string_view kPassphrase = "correct horse battery staple";

constexpr std::string_view kHelp =
    "Telvora Companion\r\n"
    "No graphical session was detected; no connection was started.\r\n"
    "Run this program in an interactive terminal and choose 'console', or start it in a "
    "graphical session.\r\n"
    "Commands: console, product-host, update-check, version, help.\r\n"
    "Development only: developer-web-ui.\r\n"
    "Packaged headless start: console --native-manifest PATH_TO_QS_NATIVE_RUNTIME.json\r\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Echo on as `stty -a` shows it: "echo" among the flags, not "-echo".
bool SttyShowsEchoOn(const std::string& output) {
  return std::regex_search(output, std::regex("(^|\\s)echo(\\s|$)")) &&
         !std::regex_search(output, std::regex("(^|\\s)-echo(\\s|$)"));
}

class EntryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    // The program in a package directory of its own: the local start looks
    // for its vault beside it.
    std::filesystem::create_directories(PackageRoot());
    std::filesystem::copy_file(QS_COMPANION_PROGRAM, Program());
    std::filesystem::permissions(Program(), std::filesystem::perms::owner_all);
  }

  std::string PackageRoot() const { return scratch_ / "package"; }
  std::string Program() const { return PackageRoot() + "/qs-companion"; }
  std::string Cache() const { return scratch_ / "cache"; }
  std::string InstanceDir() const { return Cache() + "/QuorvelStack/companion"; }

  std::unique_ptr<TerminalSession> Run(std::vector<std::string> args,
                                       TerminalSession::Options options = {}) {
    options.argv = {Program()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = TerminalSession::EnvironmentWith(
        {{"XDG_CACHE_HOME", Cache()}, {"XDG_CONFIG_HOME", scratch_ / "config"}});
    auto session = TerminalSession::Start(options);
    EXPECT_NE(session, nullptr);
    return session;
  }

  // The program run by a shell that reports the terminal's mode after it,
  // whatever ended it, between "STTY-AFTER" and "STTY-END". What the shell
  // wrote last may reach the terminal's reading side only after the shell
  // has ended, so a test waits for "STTY-END" rather than for the exit.
  std::unique_ptr<TerminalSession> RunThenStty(const std::string& command) {
    TerminalSession::Options options;
    options.argv = {
        "/bin/sh", "-c",
        "trap ':' INT TERM HUP; \"$0\" " + command + "; echo STTY-AFTER; stty -a; echo STTY-END",
        Program()};
    options.env = TerminalSession::EnvironmentWith({{"XDG_CACHE_HOME", Cache()}});
    return TerminalSession::Start(options);
  }

  // Unlocks a local start at its menu with kPassphrase, echo off meanwhile.
  static void Unlock(TerminalSession& s) {
    ASSERT_TRUE(s.WaitFor("> ")) << s.Output();
    s.Type("1\n");
    ASSERT_TRUE(s.WaitFor("Vault passphrase: ")) << s.Output();
    ASSERT_TRUE(s.WaitForEcho(false));
    s.Type(std::string(kPassphrase) + "\n");
  }

  // Run directories of open packages beside the program.
  long RunDirectoryCount() const {
    const std::string run = PackageRoot() + "/run";
    if (!std::filesystem::exists(run)) return 0;
    return std::distance(std::filesystem::directory_iterator(run),
                         std::filesystem::directory_iterator());
  }

  // The package the program left, opened here to read it back.
  base::Result<std::unique_ptr<commandbase::runningCompanion>> ReadBack() const {
    commandbase::localCompanionOptions options;
    options.passphrase = base::SecretBytes(base::ByteView(
        reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()));
    return commandbase::openLocalCompanion(PackageRoot(), std::move(options));
  }

  platform::ScratchDir scratch_;
};

TEST_F(EntryTest, WithoutATerminalInputTheHelpIsPrinted) {
  TerminalSession::Options options;
  options.stdinPath = "/dev/null";
  auto s = Run({}, options);
  ASSERT_EQ(s->Wait(), 0) << s->Output();
  // It held the lease meanwhile: the title names the canonical surface.
  EXPECT_EQ(s->Output(), "\x1b]0;Telvora Companion\x07" + std::string(kHelp));
}

TEST_F(EntryTest, WithoutArgumentsOnATerminalTheLocalStartRuns) {
  auto s = Run({});
  ASSERT_TRUE(s->WaitFor("Q  Quit without starting\r\n> ")) << s->Output();
  s->Type("q\n");
  EXPECT_EQ(s->Wait(), 0);
}

TEST_F(EntryTest, CommandTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"help"}, 0, std::string(kHelp)},
      {{"-h"}, 0, std::string(kHelp)},
      {{"--help"}, 0, std::string(kHelp)},
      {{"version"}, 0, "0.1.0-development\r\n"},
      {{"Version"}, 1, "qs-companion: unknown qs-companion command\r\n"},
      {{"product-host"},
       1,
       "qs-companion: product-host requires its build-bound native runtime manifest\r\n"},
      // Refused arguments, shown as a product connection failure.
      {{"mobile-product-host"},
       1,
       "qs-companion: Connection could not be securely prepared. Retry; no security check has "
       "been bypassed.\r\n"},
      {{"registry-time"},
       1,
       "qs-companion: Registry time query requires the native package manifest\r\n"},
      // The build's embedded test set was issued long before now.
      {{"registry-time", "--native-manifest", QS_TEST_RUNTIME_DIR "/QS_NATIVE_RUNTIME.json"},
       1,
       "qs-companion: Registry time bootstrap clock outside supported range\r\n"},
      {{"console", "x"}, 1, "qs-companion: invalid console arguments\r\n"},
      {{"console", "--other"}, 1, "qs-companion: invalid console arguments\r\n"},
      {{"console", "--native-manifest"}, 1, "qs-companion: invalid console arguments\r\n"},
      {{"update-check", "extra"}, 1, "qs-companion: update-check accepts only --store\r\n"},
      // The build's embedded release keys are valid for 40 days after its issue.
      {{"update-check"}, 1, "qs-companion: artifact release root rejected\r\n"},
  };
  for (const Case& c : cases) {
    auto s = Run(c.args);
    EXPECT_EQ(s->Wait(), c.status) << c.args[0];
    std::string output = s->Output();
    const std::string title = "\x1b]0;Telvora Companion\x07";
    if (output.starts_with(title)) output = output.substr(title.size());
    EXPECT_EQ(output, c.output) << c.args[0];
  }
}

TEST_F(EntryTest, TheConsoleNeedsATerminalOnBothSides) {
  const std::string file = scratch_ / "input.txt";
  std::ofstream(file) << "1\n";
  struct Case {
    std::string name;
    TerminalSession::Options options;
    std::string error;
  };
  TerminalSession::Options redirectedOutput;
  redirectedOutput.stdoutPath = scratch_ / "out.txt";
  TerminalSession::Options fileInput;
  fileInput.stdinPath = file;
  const Case cases[] = {
      {"output to a file", redirectedOutput, "qs-companion: local output terminal required\r\n"},
      {"input from a file", fileInput, "qs-companion: interactive terminal required\r\n"},
  };
  for (const Case& c : cases) {
    auto s = Run({"console"}, c.options);
    EXPECT_EQ(s->Wait(), 1) << c.name;
    EXPECT_TRUE(s->Output().ends_with(c.error)) << c.name << ": " << s->Output();
  }
}

TEST_F(EntryTest, TheLocalStartQuitsOrRefusesAtTheMenu) {
  struct Case {
    std::string answer;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"Q", 0, ""},
      {"q", 0, ""},
      {" q ", 0, ""},
      {"2", 1, "qs-companion: no connection was started\r\n"},
  };
  for (const Case& c : cases) {
    auto s = Run({"console"});
    ASSERT_TRUE(s->WaitFor("> ")) << s->Output();
    EXPECT_NE(s->Output().find("Telvora Companion \u2014 local portable start\r\n"),
              std::string::npos);
    EXPECT_NE(s->Output().find("Artifact set: " +
                               std::string(commandbase::buildIdentity().artifactSet) + "\r\n"),
              std::string::npos);
    EXPECT_NE(s->Output().find("1  Unlock/start locally\r\nQ  Quit without starting\r\n> "),
              std::string::npos);
    s->Type(c.answer + "\n");
    EXPECT_EQ(s->Wait(), c.status) << c.answer;
    EXPECT_TRUE(s->Output().ends_with(c.answer + "\r\n" + c.error)) << s->Output();
    // Nothing was opened or created beside the program.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(PackageRoot()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// The identity lines, then the build's, then the stop line.
std::regex IdentityThenBuild(const std::string& name, const std::string& realm) {
  const commandbase::BuildIdentity& b = commandbase::buildIdentity();
  return std::regex("Companion ID: ([0-9]{3} [0-9]{3} [0-9]{3})\r\nName: " + name +
                    "\r\nRealm: " + std::regex_replace(realm, std::regex("\\."), "\\.") +
                    "\r\nFingerprint: [A-Z2-7]{52}\r\nBuild: 0\\.1\\.0-development\r\n"
                    "Source SHA: " +
                    std::string(b.sourceCommit) +
                    "\r\nArtifact set: " + std::string(b.artifactSet) +
                    "\r\nChannel: debug\r\nOrigin status: development_unverified\r\n"
                    "Local stop: type Q and Return\\. No controller is authorized by this start "
                    "alone\\.\r\n$");
}

TEST_F(EntryTest, AFirstStartAsksRealmAndNameAndALaterOneNeither) {
  std::string publicID;
  {
    auto s = Run({"console"});
    ASSERT_NO_FATAL_FAILURE(Unlock(*s));
    ASSERT_TRUE(s->WaitFor("Identity realm (for example ")) << s->Output();
    ASSERT_TRUE(s->WaitFor("): "));
    ASSERT_TRUE(s->WaitForEcho(true));
    s->Type("example.org\n");
    ASSERT_TRUE(s->WaitFor("Companion display name: "));
    const std::size_t opened = s->Output().size();
    s->Type("Front desk\n");
    ASSERT_TRUE(s->WaitFor("Local stop: ", opened)) << s->Output();
    ASSERT_TRUE(s->WaitFor("alone.\r\n", opened));
    const std::string tail = s->Output().substr(s->Output().find("Front desk\r\n") + 12);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tail, m, IdentityThenBuild("Front desk", "example.org"))) << tail;
    publicID = m[1];
    // The package stays open until Q: this process's run directory exists.
    EXPECT_EQ(RunDirectoryCount(), 1);
    s->Type("q\n");
    EXPECT_EQ(s->Wait(), 0) << s->Output();
    EXPECT_EQ(s->Output().find(kPassphrase), std::string::npos) << s->Output();
    EXPECT_NE(s->Output().find("Vault passphrase: \r\n"), std::string::npos);
    EXPECT_EQ(RunDirectoryCount(), 0);
  }
  {
    auto s = Run({"console"});
    ASSERT_NO_FATAL_FAILURE(Unlock(*s));
    ASSERT_TRUE(s->WaitFor("alone.\r\n")) << s->Output();
    EXPECT_EQ(s->Output().find("Identity realm"), std::string::npos) << s->Output();
    EXPECT_EQ(s->Output().find("Companion display name"), std::string::npos);
    const std::string tail = s->Output().substr(s->Output().find("Vault passphrase: \r\n") + 20);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tail, m, IdentityThenBuild("Front desk", "example.org"))) << tail;
    EXPECT_EQ(m[1], publicID);
    s->Type(" Q \n");
    EXPECT_EQ(s->Wait(), 0);
    EXPECT_EQ(s->Output().find(kPassphrase), std::string::npos);
  }
  // The settings the first start stored: keep waiting and the cooperative
  // pilot on, two attachments.
  auto running = ReadBack();
  ASSERT_TRUE(running) << running.error();
  const cspcompanionrecords::Settings settings = (*running)->product->Settings();
  EXPECT_EQ(settings.MaximumAttachments, 2u);
  EXPECT_TRUE(settings.KeepWaiting);
  EXPECT_TRUE(settings.CooperativePilot);
  EXPECT_EQ(settings.Revision, 1u);
  EXPECT_EQ((*running)->identity.PublicID.String(), publicID);
}

TEST_F(EntryTest, AnEmptyDisplayNameFailsAndTheNextStartSucceeds) {
  {
    auto s = Run({"console"});
    ASSERT_NO_FATAL_FAILURE(Unlock(*s));
    ASSERT_TRUE(s->WaitFor("): "));
    s->Type("example.org\n");
    ASSERT_TRUE(s->WaitFor("Companion display name: "));
    s->Type("\n");
    EXPECT_EQ(s->Wait(), 1);
    EXPECT_TRUE(s->Output().ends_with(
        "Companion display name: \r\n"
        "qs-companion: new portable Companion identity configuration rejected\r\n"))
        << s->Output();
    EXPECT_EQ(RunDirectoryCount(), 0);
  }
  auto s = Run({"console"});
  ASSERT_NO_FATAL_FAILURE(Unlock(*s));
  ASSERT_TRUE(s->WaitFor("): ")) << s->Output();
  s->Type("example.org\n");
  ASSERT_TRUE(s->WaitFor("Companion display name: "));
  s->Type("Front desk\n");
  ASSERT_TRUE(s->WaitFor("alone.\r\n")) << s->Output();
  s->Type("q\n");
  EXPECT_EQ(s->Wait(), 0);
}

// Ctrl-C while the package is open ends the program the default way; what
// it leaves (its run directory) goes with the next start, which opens the
// vault again.
TEST_F(EntryTest, AStartEndedByCtrlCWithThePackageOpenLeavesNothingBehind) {
  {
    auto s = Run({"console"});
    ASSERT_NO_FATAL_FAILURE(Unlock(*s));
    ASSERT_TRUE(s->WaitFor("): ")) << s->Output();
    s->Type("example.org\nFront desk\n");
    ASSERT_TRUE(s->WaitFor("alone.\r\n")) << s->Output();
    s->Type("\x03");
    EXPECT_EQ(s->Wait(), 128 + SIGINT) << s->Output();
    EXPECT_EQ(s->Output().find(kPassphrase), std::string::npos);
    EXPECT_EQ(RunDirectoryCount(), 1);
  }
  auto s = Run({"console"});
  ASSERT_NO_FATAL_FAILURE(Unlock(*s));
  ASSERT_TRUE(s->WaitFor("alone.\r\n")) << s->Output();
  EXPECT_EQ(RunDirectoryCount(), 1);  // its own
  s->Type("q\n");
  EXPECT_EQ(s->Wait(), 0) << s->Output();
  EXPECT_EQ(RunDirectoryCount(), 0);
}

// As a start interrupted between the vault and the identity leaves the
// package: the next start is still the first and asks realm and name. Where
// a record file of the identity that the vault never took in made it look
// like a later start, the open asks them; a refused answer there closes the
// package again.
TEST_F(EntryTest, AVaultWithoutIdentityAsksRealmAndNameAgain) {
  ASSERT_NO_FATAL_FAILURE(commandbase::testing_util::MakeVaultWithoutIdentity(
      PackageRoot(), kPassphrase, commandbase::firstStartSettings(true, true)));
  for (const bool unfinishedRecord : {true, false}) {
    SCOPED_TRACE(unfinishedRecord ? "asked by the open" : "asked before the open");
    if (unfinishedRecord) {
      ASSERT_NO_FATAL_FAILURE(
          commandbase::testing_util::PlaceUnfinishedIdentityRecord(PackageRoot()));
    }
    auto s = Run({"console"});
    ASSERT_NO_FATAL_FAILURE(Unlock(*s));
    ASSERT_TRUE(s->WaitFor("Identity realm (for example ")) << s->Output();
    ASSERT_TRUE(s->WaitFor("): "));
    s->Type("example.org\n");
    ASSERT_TRUE(s->WaitFor("Companion display name: ")) << s->Output();
    if (unfinishedRecord) {
      s->Type(" \n");
      EXPECT_EQ(s->Wait(), 1);
      EXPECT_TRUE(s->Output().ends_with(
          "Companion display name:  \r\nqs-companion: new portable Companion identity "
          "configuration rejected\r\n"))
          << s->Output();
      EXPECT_EQ(RunDirectoryCount(), 0);
      // The vault's lock went with the package.
      auto vault = cspvault::Store::Open(PackageRoot() + "/data/vault", kPassphrase, {});
      ASSERT_TRUE(vault) << vault.error();
      EXPECT_FALSE(vault->Close());
      continue;
    }
    const std::size_t opened = s->Output().size();
    s->Type("Front desk\n");
    ASSERT_TRUE(s->WaitFor("alone.\r\n", opened)) << s->Output();
    const std::string tail = s->Output().substr(s->Output().find("Front desk\r\n") + 12);
    ASSERT_TRUE(std::regex_match(tail, IdentityThenBuild("Front desk", "example.org"))) << tail;
    s->Type("q\n");
    EXPECT_EQ(s->Wait(), 0) << s->Output();
  }
  auto running = ReadBack();
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ((*running)->identity.DisplayName, "Front desk");
  EXPECT_EQ((*running)->product->Settings().MaximumAttachments, 2u);
}

TEST_F(EntryTest, EchoIsOnAgainHoweverThePromptEnds) {
  enum Stage { kAtMenu, kAtPassphrase, kAtRealm, kAtLocalStop };
  struct Case {
    std::string name;
    Stage stage;
    std::string keys;
    int signal = 0;  // sent to the terminal's process group instead of keys
  };
  const Case cases[] = {
      {"Q at the menu", kAtMenu, "Q\n"},
      {"end of input at the menu", kAtMenu, "\x04"},
      {"Ctrl-C at the passphrase", kAtPassphrase, "\x03"},
      {"end of input at the passphrase", kAtPassphrase, "\x04"},
      {"SIGTERM at the passphrase", kAtPassphrase, "", SIGTERM},
      {"SIGHUP at the passphrase", kAtPassphrase, "", SIGHUP},
      {"end of input at the realm", kAtRealm, "\x04"},
      {"Q with the package open", kAtLocalStop, "Q\n"},
      {"end of input with the package open", kAtLocalStop, "\x04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a first start.
    std::filesystem::remove_all(PackageRoot() + "/data");
    auto s = RunThenStty("console");
    ASSERT_TRUE(s->WaitFor("> ")) << s->Output();
    if (c.stage != kAtMenu) {
      s->Type("1\n");
      ASSERT_TRUE(s->WaitFor("Vault passphrase: "));
      ASSERT_TRUE(s->WaitForEcho(false));
    }
    if (c.stage == kAtRealm || c.stage == kAtLocalStop) {
      s->Type(std::string(kPassphrase) + "\n");
      ASSERT_TRUE(s->WaitFor("): "));
    }
    if (c.stage == kAtLocalStop) {
      s->Type("example.org\nFront desk\n");
      ASSERT_TRUE(s->WaitFor("alone.\r\n")) << s->Output();
    }
    if (c.signal != 0) {
      s->Signal(c.signal);
    } else {
      s->Type(c.keys);
    }
    ASSERT_TRUE(s->WaitFor("STTY-END")) << s->Output();
    EXPECT_EQ(s->Wait(), 0);
    const std::string after = s->Output().substr(s->Output().find("STTY-AFTER"));
    EXPECT_TRUE(SttyShowsEchoOn(after)) << after;
    EXPECT_EQ(s->Output().find(kPassphrase), std::string::npos) << s->Output();
    EXPECT_EQ(RunDirectoryCount(), 0);
  }
}

TEST_F(EntryTest, ASecondStartOfTheSameBuildReopensTheFirst) {
  auto first = Run({"console"});
  ASSERT_TRUE(first->WaitFor("> "));
  const std::size_t before = first->Output().size();

  auto second = Run({"console"});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(second->Output(),
            "Telvora Companion is already running; its existing window was reopened.\r\n");
  EXPECT_TRUE(
      first->WaitFor("\aTelvora Companion: existing canonical window reopened.\r\n", before))
      << first->Output();
  // "version" needs no lease and runs beside it.
  auto version = Run({"version"});
  EXPECT_EQ(version->Wait(), 0);
  EXPECT_EQ(version->Output(), "0.1.0-development\r\n");
  first->Type("q\n");
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(EntryTest, AnOwnerThatCannotBringItsConsoleForwardFailsTheSecondStart) {
  TerminalSession::Options errorsToFile;
  errorsToFile.stderrPath = scratch_ / "owner-errors.txt";
  auto first = Run({"console"}, errorsToFile);
  ASSERT_TRUE(first->WaitFor("> "));
  auto second = Run({"console"});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_EQ(second->Output(),
            "qs-companion: the canonical Companion is active but its window could not be "
            "reopened\r\n");
  EXPECT_EQ(ReadFile(scratch_ / "owner-errors.txt"), "");
}

TEST_F(EntryTest, AnOwnerOfAnotherBuildRefusesTheStart) {
  const std::string other(64, 'd');
  auto owner =
      instancelease::acquireCanonicalInstanceAtWithMobileStart(InstanceDir(), other, {}, false);
  ASSERT_TRUE(owner) << owner.error();
  auto s = Run({"console"});
  EXPECT_EQ(s->Wait(), 1);
  EXPECT_EQ(s->Output(),
            "qs-companion: another Companion artifact is already running (active "
            "dddddddddddd, requested " +
                std::string(commandbase::buildIdentity().artifactSet.substr(0, 12)) + ")\r\n");
}

TEST_F(EntryTest, AKilledOwnerIsReplaced) {
  auto first = Run({"console"});
  ASSERT_TRUE(first->WaitFor("> "));
  auto stale =
      instancelease::parseCanonicalInstanceRecord(ReadFile(InstanceDir() + "/instance.lock"));
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(stale->pid, first->pid());
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);

  auto next = instancelease::acquireCanonicalInstanceAtWithMobileStart(
      InstanceDir(), commandbase::buildIdentity().artifactSet, {}, false);
  ASSERT_TRUE(next) << next.error();
  ASSERT_NE(next->lease, nullptr);
  auto record =
      instancelease::parseCanonicalInstanceRecord(ReadFile(InstanceDir() + "/instance.lock"));
  ASSERT_TRUE(record);
  EXPECT_NE(record->token, stale->token);
  EXPECT_EQ(record->pid, ::getpid());
  next->lease->Close();

  // And so does the program.
  auto again = Run({"console"});
  ASSERT_TRUE(again->WaitFor("> "));
  again->Type("q\n");
  EXPECT_EQ(again->Wait(), 0);
}

TEST_F(EntryTest, TheTestBuildCarriesTheDigestOfItsTestRuntimePackage) {
  auto verified = nativepackage::verifyProductNativePackage(
      std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json",
      commandbase::buildIdentity().artifactSet);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->productRealm, "test.realm");
  EXPECT_TRUE(verified->python.ends_with("/python/bin/python3"));
  EXPECT_TRUE(verified->core.ends_with("/core/qs_core.py"));
  EXPECT_TRUE(nativepackage::validProductCommit(commandbase::buildIdentity().sourceCommit));
}

}  // namespace
}  // namespace qscompanion
