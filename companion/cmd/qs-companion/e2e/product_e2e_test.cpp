// The product end to end through the built programs, as a person runs it on
// a terminal: scripts/run.sh with the repository's fakes, and the loopback
// companion against a fake registry and relay this test starts. Each program
// runs from a temporary root of its own (hard links of the built programs,
// copies where linking is not possible), so its vault and run directories
// land there; HOME, XDG_CACHE_HOME, TMPDIR and TZ point into the test's
// scratch directory. Every wait is on a line a program shows.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/e2e/console_lan_details.h"
#include "companion/cmd/qs-companion/e2e/fake_services.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/internal/platform/lock.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/peer_process.h"
#include "testkit/proc_table.h"
#include "testkit/server_carrier.h"
#include "testkit/terminal_session.h"

namespace {

namespace fs = std::filesystem;
using qscompanion::e2e::ConsoleLANDetails;
using qscompanion::e2e::ShowLAN;
using testkit::TerminalSession;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kRelayPrompt =
    "Security-Relay [Enter: keep saved choice, initially auto]: ";
constexpr std::string_view kPolicyPrompt = "Confirm A, B or C: ";
constexpr std::string_view kReady =
    "Companion ready. V shows ID and short password; M shows strong private details; Q ends "
    "locally.";
constexpr std::string_view kEnded = "Telvora Companion ended locally.";
constexpr std::chrono::seconds kBound{60};

// A hard link of `from` at `to`, or a copy when the two are on different
// file systems.
void LinkOrCopy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The processes whose command line names `path`, as "pid command".
std::vector<std::string> ProcessesNaming(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = testkit::ReadProcFile(entry.path() / "cmdline").value_or("");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find(path) != std::string::npos) out.push_back(name + " " + command);
  }
  return out;
}

class ProductEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    for (const char* dir : {"home", "cache", "tmp"}) fs::create_directories(scratch_ / dir);
  }

  std::vector<std::string> Environment(
      std::map<std::string, std::optional<std::string>> more = {}) {
    more["HOME"] = scratch_ / "home";
    more["XDG_CACHE_HOME"] = scratch_ / "cache";
    more["TMPDIR"] = scratch_ / "tmp";
    more["TZ"] = "UTC";
    // The test's own settings only, never ones this process inherited.
    more.try_emplace("QS_LOOPBACK_TRUST_FILE", std::nullopt);
    more.try_emplace("QS_LOOPBACK_MAILBOX_URL", std::nullopt);
    return TerminalSession::EnvironmentWith(more);
  }

  // From the passphrase to the ready offer: the realm and name asked on a
  // first start only, the relay kept, the default exit policy.
  static void AnswerStart(TerminalSession& s, bool firstStart) {
    ASSERT_TRUE(s.WaitFor("Vault passphrase: ")) << s.Output();
    ASSERT_TRUE(s.WaitForEcho(false));
    s.Type(std::string(kPassphrase) + "\n");
    const std::size_t mark = s.Output().size();
    if (firstStart) {
      ASSERT_TRUE(s.WaitFor("Companion realm: test.realm", mark)) << s.Output();
      ASSERT_TRUE(s.WaitFor("Companion display name: ", mark)) << s.Output();
      s.Type("Desk\n");
    }
    ASSERT_TRUE(
        s.WaitFor("Incoming Internet connections: auto asks the Registry; a fixed host:port never "
                  "falls back.",
                  mark))
        << s.Output();
    ASSERT_TRUE(s.WaitFor(kRelayPrompt, mark)) << s.Output();
    s.Type("\n");
    ASSERT_TRUE(s.WaitFor(kPolicyPrompt, mark)) << s.Output();
    s.Type("\n");
    ASSERT_TRUE(s.WaitFor("Companion access: I shows lifecycle status;", mark)) << s.Output();
    ASSERT_TRUE(s.WaitFor(kReady, mark)) << s.Output();
    if (!firstStart) {
      EXPECT_EQ(s.Output().find("Companion display name: "), std::string::npos) << s.Output();
    }
  }

  // Types `key` and waits for `line` after it.
  static void Key(TerminalSession& s, std::string_view key, std::string_view line) {
    const std::size_t mark = s.Output().size();
    s.Type(std::string(key) + "\n");
    ASSERT_TRUE(s.WaitFor(line, mark)) << s.Output();
  }

  static void Quit(TerminalSession& s) {
    ASSERT_NO_FATAL_FAILURE(Key(s, "q", kEnded));
    EXPECT_EQ(s.Wait(), 0) << s.Output();
    EXPECT_TRUE(s.WaitForEcho(true));
    EXPECT_EQ(s.Output().find(kPassphrase), std::string::npos) << "the passphrase was shown";
  }

  fs::path LockPath() const {
    return fs::path(scratch_.path()) / "cache" / "QuorvelStack" / "companion" / "instance.lock";
  }

  // The port of the running instance's loopback endpoint, as its record in
  // the lock file names it; 0 when there is none.
  int LeasePort() const {
    std::ifstream in(LockPath());
    const std::string record((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    std::smatch m;
    if (!std::regex_search(record, m, std::regex("\"endpoint\":\"127\\.0\\.0\\.1:([0-9]+)\"")))
      return 0;
    return std::stoi(m[1].str());
  }

  // What a clean end of the terminal session `s` leaves beside the program
  // in `dir` and in the cache: no process of its session either, the lease
  // free and its port (`leasePort`, when known) closed.
  void ExpectCleanEnd(const TerminalSession& s, const fs::path& dir, int leasePort = 0) {
    EXPECT_EQ(testkit::ProcessesInSession(s.pid()), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(dir / "data" / "vault"));
    EXPECT_EQ(testkit::DirectoryEntries(dir / "run"), 0);
    const fs::path lock = LockPath();
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ExpectLeaseFree();
    if (leasePort != 0) {
      EXPECT_FALSE(testkit::LoopbackListening(leasePort));
    }
  }

  // Nobody holds the lease's byte lock.
  void ExpectLeaseFree() const {
    const int fd = ::open(LockPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto free = platform::TryLockByte(fd, instancelease::kInstanceLockOffset,
                                      platform::LockMode::kExclusive);
    ::close(fd);
    EXPECT_TRUE(free.has_value() && *free) << "the lease is still held";
  }

  platform::ScratchDir scratch_;
};

// ---- scripts/run.sh ---------------------------------------------------------

// A root holding the repository's run.sh with stand-ins for the set-up and
// build scripts (which print their one line to standard error), the built
// programs it runs, the test runtime package and the relay's certificates.
class RunScript : public ProductEndToEnd {
 protected:
  void SetUp() override {
    ProductEndToEnd::SetUp();
    root_ = scratch_ / "repo";
    fs::create_directories(root_ / "scripts");
    fs::copy_file(fs::path(QS_SOURCE_ROOT) / "scripts" / "run.sh", root_ / "scripts" / "run.sh");
    for (const char* name : {"setup", "build"}) {
      const fs::path script = root_ / "scripts" / (std::string(name) + ".sh");
      std::ofstream(script) << "#!/bin/sh\necho \"" << name << " stand-in $*\" >&2\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    LinkOrCopy(QS_COMPANION_LOOPBACK_CONSOLE_PROGRAM,
               root_ / "build" / "testkit" / "qs-companion-loopback-console");
    LinkOrCopy(QS_FAKE_REGISTRY_PROGRAM, root_ / "build" / "testkit" / "qs-fake-registry");
    LinkOrCopy(QS_FAKE_RELAY_PROGRAM, root_ / "build" / "testkit" / "qs-fake-relay");
    LinkOrCopy(QS_FAKE_CONTROLLER_PROGRAM, root_ / "build" / "testkit" / "qs-fake-controller");
    fs::copy(QS_TEST_RUNTIME_CONSOLE_DIR, root_ / "build" / "test-runtime-console",
             fs::copy_options::recursive);
    const fs::path testdata = root_ / "companion" / "cspcarrier" / "testdata";
    fs::create_directories(testdata);
    for (const char* name : {"leaf.pem", "leaf-key.pem", "ca.der", "leaf.der"})
      fs::copy_file(fs::path(QS_SOURCE_ROOT) / "companion" / "cspcarrier" / "testdata" / name,
                    testdata / name);
  }

  std::unique_ptr<TerminalSession> Run() {
    TerminalSession::Options options;
    options.argv = {root_ / "scripts" / "run.sh"};
    options.env = Environment();
    auto s = TerminalSession::Start(options);
    EXPECT_NE(s, nullptr);
    return s;
  }

  // The README's second terminal: the controller in the root, joining over
  // direct LAN with what M showed.
  std::unique_ptr<TerminalSession> Controller(const std::string& address, const std::string& id,
                                              const std::string& password) {
    TerminalSession::Options options;
    options.argv = {root_ / "build" / "testkit" / "qs-fake-controller", "lan", address, id,
                    password};
    options.env = Environment();
    auto c = TerminalSession::Start(options);
    EXPECT_NE(c, nullptr);
    return c;
  }

  fs::path root_;
};

constexpr std::string_view kChoiceQuestion =
    "VIEW / AI / CLASSIC / FULL; jede andere Eingabe lehnt ab: ";
constexpr std::string_view kReceiptQuestion =
    "RECEIPT / NO RECEIPT; jede andere Eingabe lehnt ab: ";

// The README's road: run.sh, L and M, the controller on a second terminal
// joins with what M showed, the question appears on the companion's terminal
// (with the controller's security code) while its keys keep working, the
// person allows, the controller's call is answered, Q.
TEST_F(RunScript, AControllerJoinsWhenThePersonAllowsOnTheTerminal) {
  auto s = Run();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
  ASSERT_NO_FATAL_FAILURE(Key(*s, "l", "Direct Companion LAN access enabled."));
  const ConsoleLANDetails lan = ShowLAN(*s);
  ASSERT_FALSE(HasFailure());

  std::size_t mark = s->Output().size();
  auto c = Controller(lan.address, lan.computerID, lan.password);
  ASSERT_TRUE(c->WaitFor("Security code: ")) << c->Output();
  ASSERT_TRUE(c->WaitFor("\r\n", c->Output().find("Security code: "))) << c->Output();
  std::smatch code;
  ASSERT_TRUE(std::regex_search(c->Output(), code, std::regex("Security code: ([^\r]+)\r\n")))
      << c->Output();
  ASSERT_TRUE(s->WaitFor(kChoiceQuestion, mark)) << s->Output();
  EXPECT_NE(s->Output().find("Sicherheitscode: " + code[1].str() + "\r\n", mark), std::string::npos)
      << s->Output();

  // The console's keys while the question is open.
  ASSERT_NO_FATAL_FAILURE(Key(*s, "i", "Direct LAN: listening at " + lan.address + "."));
  s->Type("FULL\n");
  ASSERT_TRUE(s->WaitFor(kReceiptQuestion, mark)) << s->Output();
  s->Type("NO RECEIPT\n");

  ASSERT_TRUE(c->WaitFor("companion_system_info answered: completed.")) << c->Output() << "\n"
                                                                        << s->Output();
  EXPECT_EQ(c->Wait(), 0) << c->Output();
  EXPECT_NE(c->Output().find("Session ended."), std::string::npos) << c->Output();
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  ExpectCleanEnd(*s, root_ / "build" / "testkit");
  EXPECT_EQ(ProcessesNaming(scratch_.path()), std::vector<std::string>{});
}

// Any other answer refuses: the controller's Join ends with the refusal, the
// companion goes on, and the next controller is asked afresh.
TEST_F(RunScript, AnyOtherAnswerRefusesTheController) {
  auto s = Run();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
  ASSERT_NO_FATAL_FAILURE(Key(*s, "l", "Direct Companion LAN access enabled."));
  const ConsoleLANDetails lan = ShowLAN(*s);
  ASSERT_FALSE(HasFailure());

  const std::size_t mark = s->Output().size();
  auto refused = Controller(lan.address, lan.computerID, lan.password);
  ASSERT_TRUE(s->WaitFor(kChoiceQuestion, mark)) << s->Output();
  s->Type("NO\n");
  EXPECT_EQ(refused->Wait(), 1) << refused->Output();
  EXPECT_NE(refused->Output().find("qs-fake-controller: join: "), std::string::npos)
      << refused->Output();
  EXPECT_EQ(refused->Output().find("Joined"), std::string::npos) << refused->Output();
  EXPECT_EQ(s->Output().find(kReceiptQuestion, mark), std::string::npos) << s->Output();

  ASSERT_NO_FATAL_FAILURE(Key(*s, "i", "authenticated connections: 0"));
  // The next controller is asked afresh.
  const std::size_t next = s->Output().size();
  auto allowed = Controller(lan.address, lan.computerID, lan.password);
  ASSERT_TRUE(s->WaitFor(kChoiceQuestion, next)) << s->Output();
  s->Type("AI\n");
  ASSERT_TRUE(s->WaitFor(kReceiptQuestion, next)) << s->Output();
  s->Type("NO RECEIPT\n");
  EXPECT_EQ(allowed->Wait(), 0) << allowed->Output() << "\n" << s->Output();
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  ExpectCleanEnd(*s, root_ / "build" / "testkit");
  EXPECT_EQ(ProcessesNaming(scratch_.path()), std::vector<std::string>{});
}

TEST_F(RunScript, ReachesTheReadyOfferAndQLeavesNoHelper) {
  auto s = Run();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
  // Set-up and build ran first, each as its own script.
  const std::size_t prompt = s->Output().find("Vault passphrase: ");
  EXPECT_LT(s->Output().find("setup stand-in"), prompt) << s->Output();
  EXPECT_LT(s->Output().find("build stand-in normal"), prompt) << s->Output();
  ASSERT_NO_FATAL_FAILURE(Key(*s, "i", "Direct LAN: off; no extra LAN port is open."));
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  ExpectCleanEnd(*s, root_ / "build" / "testkit");
  EXPECT_EQ(ProcessesNaming(scratch_.path()), std::vector<std::string>{});
  // The helpers' files went with them.
  EXPECT_EQ(testkit::DirectoryEntries(scratch_ / "tmp"), 0);
}

// The fakes keep what they stored beside the vault, so a person who runs
// the script again on the same vault reaches a published offer again.
TEST_F(RunScript, ASecondStartOnTheKeptVaultReachesTheReadyOfferAgain) {
  const fs::path kept = root_ / "build" / "testkit" / "fakes";
  {
    auto s = Run();
    ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
    ASSERT_NO_FATAL_FAILURE(Quit(*s));
    ExpectCleanEnd(*s, root_ / "build" / "testkit");
  }
  EXPECT_EQ(ProcessesNaming(scratch_.path()), std::vector<std::string>{});
  std::ifstream records(kept / "registry" / "kept-records");
  const std::string stored((std::istreambuf_iterator<char>(records)),
                           std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("binding "), std::string::npos) << stored;
  EXPECT_TRUE(fs::exists(kept / "registry" / "kept-state"));
  EXPECT_TRUE(fs::exists(kept / "relay-port"));

  auto s = Run();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, false));
  EXPECT_EQ(s->Output().find("Companion realm: "), std::string::npos) << s->Output();
  EXPECT_EQ(s->Output().find("Connection could not be securely prepared."), std::string::npos)
      << s->Output();
  std::size_t mark = s->Output().size();
  s->Type("m\n");
  ASSERT_TRUE(s->WaitFor("Expires: ", mark)) << s->Output();
  EXPECT_NE(s->Output().find("Temporary password: ", mark), std::string::npos) << s->Output();
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  ExpectCleanEnd(*s, root_ / "build" / "testkit");
  EXPECT_EQ(ProcessesNaming(scratch_.path()), std::vector<std::string>{});
  EXPECT_EQ(testkit::DirectoryEntries(scratch_ / "tmp"), 0);
}

// When the registry cannot keep its set (here its port is taken), it makes
// one a generation on, which the vault takes as an advance.
TEST_F(RunScript, ASecondStartWhoseRegistryPortIsTakenReachesTheReadyOfferToo) {
  const fs::path kept = root_ / "build" / "testkit" / "fakes" / "registry" / "kept-state";
  {
    auto s = Run();
    ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
    ASSERT_NO_FATAL_FAILURE(Quit(*s));
  }
  std::ifstream in(kept);
  std::string name;
  unsigned long port = 0;
  ASSERT_TRUE(in >> name >> port && name == "port") << name;
  std::uint16_t taken = std::uint16_t(port);
  const int holder = testkit::ListenLoopback(false, taken);
  ASSERT_GE(holder, 0);

  auto s = Run();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, false));
  EXPECT_EQ(s->Output().find("Connection could not be securely prepared."), std::string::npos)
      << s->Output();
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  ::close(holder);
  std::ifstream again(kept);
  const std::string state((std::istreambuf_iterator<char>(again)),
                          std::istreambuf_iterator<char>());
  EXPECT_NE(state.find("generation 1\n"), std::string::npos) << state;
  EXPECT_EQ(state.find("port " + std::to_string(port) + "\n"), std::string::npos) << state;
  ExpectCleanEnd(*s, root_ / "build" / "testkit");
}

// A second run.sh while one runs only asks the running companion to reopen
// its window: it starts none of the helpers, so the running one's fakes and
// what they keep stay as they are.
TEST_F(RunScript, ASecondStartWhileOneRunsOnlyReopensItsWindow) {
  auto s = Run();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
  const fs::path registry = root_ / "build" / "testkit" / "fakes" / "registry";
  const std::string state = ReadFile(registry / "kept-state");
  const std::string trust = ReadFile(registry / "embedded-trust.txt");
  const std::string relayPort = ReadFile(root_ / "build" / "testkit" / "fakes" / "relay-port");
  ASSERT_FALSE(state.empty());
  ASSERT_FALSE(trust.empty());
  const std::vector<std::string> helpers =
      ProcessesNaming(root_ / "build" / "testkit" / "qs-fake-");

  const std::size_t mark = s->Output().size();
  {
    auto second = Run();
    EXPECT_EQ(second->Wait(), 0) << second->Output();
    EXPECT_NE(second->Output().find(
                  "Telvora Companion is already running; its existing window was reopened.\r\n"),
              std::string::npos)
        << second->Output();
  }
  EXPECT_TRUE(s->WaitFor("\aTelvora Companion: existing canonical window reopened.\r\n", mark))
      << s->Output();
  EXPECT_EQ(ReadFile(registry / "kept-state"), state);
  EXPECT_EQ(ReadFile(registry / "embedded-trust.txt"), trust);
  EXPECT_EQ(ReadFile(root_ / "build" / "testkit" / "fakes" / "relay-port"), relayPort);
  EXPECT_EQ(ProcessesNaming(root_ / "build" / "testkit" / "qs-fake-"), helpers);
  ASSERT_NO_FATAL_FAILURE(Key(*s, "i", "Direct LAN: off; no extra LAN port is open."));
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  ExpectCleanEnd(*s, root_ / "build" / "testkit");
  EXPECT_EQ(ProcessesNaming(scratch_.path()), std::vector<std::string>{});
}

TEST_F(RunScript, CtrlCEndsWithStatusOneAndNoHelper) {
  auto s = Run();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
  const std::size_t mark = s->Output().size();
  s->Signal(SIGINT);
  EXPECT_EQ(s->Wait(), 1) << s->Output();
  EXPECT_NE(s->Output().find("qs-companion: ", mark), std::string::npos) << s->Output();
  EXPECT_TRUE(s->WaitForEcho(true));
  EXPECT_EQ(testkit::ProcessesInSession(s->pid()), std::vector<std::string>{});
  EXPECT_EQ(ProcessesNaming(scratch_.path()), std::vector<std::string>{});
  EXPECT_EQ(testkit::DirectoryEntries(scratch_ / "tmp"), 0);
  EXPECT_EQ(testkit::DirectoryEntries(root_ / "build" / "testkit" / "run"), 0);
  // A failure ends the process at once: the system drops the lease with it
  // (the record stays until the next start empties it).
  ExpectLeaseFree();
}

// ---- The loopback companion against the fakes ---------------------------------

// The fake relay and the fake registry naming it, started as run.sh starts
// them, and the loopback companion in a package root of its own on the
// registry's embedded set.
class LoopbackProduct : public ProductEndToEnd {
 protected:
  void SetUp() override {
    ProductEndToEnd::SetUp();
    std::map<std::string, std::string> registryPrinted;
    qscompanion::e2e::StartFakeRelayAndRegistry(relay_, registry_, scratch_ / "registry", kBound,
                                                relayPort_, registryPrinted);
    ASSERT_FALSE(HasFatalFailure());
    trustFile_ = registryPrinted["embedded-trust"];
    package_ = scratch_ / "package";
    LinkOrCopy(QS_COMPANION_LOOPBACK_PROGRAM, package_ / "qs-companion");
  }

  std::unique_ptr<TerminalSession> Start() {
    TerminalSession::Options options;
    options.argv = {package_ / "qs-companion",
                    "product-host",
                    "--native-manifest",
                    std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json",
                    "--lan-bind",
                    "127.0.0.1"};
    // A closed loopback mailbox: the phone invitation is not needed here.
    options.env = Environment({{"QS_LOOPBACK_TRUST_FILE", trustFile_},
                               {"QS_LOOPBACK_MAILBOX_URL", "ws://127.0.0.1:1/v1"}});
    auto s = TerminalSession::Start(options);
    EXPECT_NE(s, nullptr);
    return s;
  }

  std::optional<testkit::PeerProcess> relay_, registry_;
  std::string relayPort_, trustFile_;
  fs::path package_;
};

TEST_F(LoopbackProduct, OffersThroughTheRelayShowsItsDetailsAndEndsCleanly) {
  auto s = Start();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
  ASSERT_NO_FATAL_FAILURE(
      Key(*s, "i",
          "Companion lifecycle: C \xe2\x80\x94 keep ready; authenticated connections: 0; "
          "admission: ready for new connections."));
  ASSERT_NO_FATAL_FAILURE(
      Key(*s, "v", "Wormhole ist nicht bereit. M zeigt die manuellen Verbindungsdaten."));
  std::size_t mark = s->Output().size();
  s->Type("m\n");
  ASSERT_TRUE(s->WaitFor("Expires: ", mark)) << s->Output();
  ASSERT_TRUE(s->WaitFor("\r\n", s->Output().find("Expires: ", mark))) << s->Output();
  const std::string shown = s->Output().substr(mark);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      shown, m,
      std::regex("Companion ID: ([0-9]{9})\r\nTemporary password: ([0-9a-f]{48})\r\n"
                 "Relay: 127\\.0\\.0\\.1:([0-9]+)\r\nExpires: ")))
      << shown;
  EXPECT_EQ(m[3].str(), relayPort_);
  const int leasePort = LeasePort();
  ASSERT_NE(leasePort, 0);
  EXPECT_TRUE(testkit::LoopbackListening(leasePort));
  // A second start on another terminal reopens this one and ends at once.
  {
    mark = s->Output().size();
    auto second = Start();
    EXPECT_EQ(second->Wait(), 0) << second->Output();
    EXPECT_NE(second->Output().find(
                  "Telvora Companion is already running; its existing window was reopened.\r\n"),
              std::string::npos)
        << second->Output();
    EXPECT_TRUE(s->WaitFor("\aTelvora Companion: existing canonical window reopened.\r\n", mark))
        << s->Output();
  }
  // Direct LAN on loopback only.
  ASSERT_NO_FATAL_FAILURE(Key(*s, "l", "Direct Companion LAN access enabled."));
  mark = s->Output().size();
  s->Type("m\n");
  ASSERT_TRUE(s->WaitFor("Companion LAN temporary password: ", mark)) << s->Output();
  std::smatch lan;
  const std::string lanShown = s->Output().substr(mark);
  ASSERT_TRUE(
      std::regex_search(lanShown, lan, std::regex("LAN listener: 127\\.0\\.0\\.1:([0-9]+)\r\n")))
      << lanShown;
  const int lanPort = std::stoi(lan[1].str());
  EXPECT_TRUE(testkit::LoopbackListening(lanPort));
  EXPECT_EQ(testkit::DirectoryEntries(package_ / "run"), 1);
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  EXPECT_FALSE(testkit::LoopbackListening(lanPort));
  ExpectCleanEnd(*s, package_, leasePort);
}

TEST_F(LoopbackProduct, ARestartOnTheSameRootAsksNeitherRealmNorName) {
  {
    auto s = Start();
    ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, true));
    ASSERT_NO_FATAL_FAILURE(Quit(*s));
  }
  auto s = Start();
  ASSERT_NO_FATAL_FAILURE(AnswerStart(*s, false));
  EXPECT_EQ(s->Output().find("Companion realm: "), std::string::npos) << s->Output();
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  ExpectCleanEnd(*s, package_);
}

// ---- The product program itself ---------------------------------------------

// qs-companion as built: its compiled-in test set has run out, so every
// attempt fails, each shown as one fixed sentence.
class ProductProgram : public ProductEndToEnd {
 protected:
  void SetUp() override {
    ProductEndToEnd::SetUp();
    package_ = scratch_ / "package";
    LinkOrCopy(QS_COMPANION_PROGRAM, package_ / "qs-companion");
  }

  std::unique_ptr<TerminalSession> Start() {
    TerminalSession::Options options;
    options.argv = {package_ / "qs-companion",
                    "product-host",
                    "--native-manifest",
                    std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json",
                    "--lan-bind",
                    "127.0.0.1"};
    options.env = Environment();
    auto s = TerminalSession::Start(options);
    EXPECT_NE(s, nullptr);
    return s;
  }

  fs::path package_;
};

// The start text up to the access line; on a first start the realm and
// the name too. The program never reaches a ready offer.
void AnswerProductStart(TerminalSession& s, bool firstStart) {
  ASSERT_TRUE(s.WaitFor("Vault passphrase: ")) << s.Output();
  ASSERT_TRUE(s.WaitForEcho(false));
  s.Type(std::string(kPassphrase) + "\n");
  const std::size_t mark = s.Output().size();
  if (firstStart) {
    ASSERT_TRUE(s.WaitFor("Companion realm: test.realm", mark)) << s.Output();
    ASSERT_TRUE(s.WaitFor("Companion display name: ", mark)) << s.Output();
    s.Type("Desk\n");
  }
  ASSERT_TRUE(s.WaitFor(kRelayPrompt, mark)) << s.Output();
  s.Type("\n");
  ASSERT_TRUE(s.WaitFor(kPolicyPrompt, mark)) << s.Output();
  s.Type("\n");
  ASSERT_TRUE(s.WaitFor("Companion access: I shows lifecycle status;", mark)) << s.Output();
  if (!firstStart) {
    EXPECT_EQ(s.Output().find("Companion realm: "), std::string::npos) << s.Output();
    EXPECT_EQ(s.Output().find("Companion display name: "), std::string::npos) << s.Output();
  }
}

// Whether `line` is one of the fixed sentences a failed attempt may show.
bool FixedFailureSentence(std::string_view line) {
  return line ==
             "Connection could not be securely prepared. Retry; no security check has been "
             "bypassed." ||
         line == "Connection preparation timed out. Check the network and retry." ||
         line == "Registry or Relay could not be reached. Check the network and retry." ||
         line.starts_with("Connection blocked: ") ||
         line.starts_with("Connection preparation blocked [");
}

TEST_F(ProductProgram, FailedAttemptsShowFixedSentencesAndQEndsCleanly) {
  constexpr std::string_view kNotPrepared =
      "Connection could not be securely prepared. Retry; no security check has been bypassed.";
  auto s = Start();
  ASSERT_NO_FATAL_FAILURE(AnswerProductStart(*s, true));
  const std::size_t access = s->Output().find("Companion access: ");
  ASSERT_TRUE(s->WaitFor(kNotPrepared, access)) << s->Output();
  ASSERT_NO_FATAL_FAILURE(
      Key(*s, "i",
          "Companion lifecycle: C \xe2\x80\x94 keep ready; authenticated connections: 0; "
          "admission: ready for new connections."));
  ASSERT_TRUE(s->WaitFor(
      "The last-connection rule is not armed until the first authenticated connection.\r\n"
      "Direct LAN: off; no extra LAN port is open.",
      access))
      << s->Output();
  EXPECT_TRUE(fs::exists(package_ / "data" / "vault"));
  EXPECT_EQ(testkit::DirectoryEntries(package_ / "run"), 1);
  std::ifstream in(LockPath());
  const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_search(record, std::regex("\"artifact_set\":\"[0-9a-f]{64}\""))) << record;
  const int leasePort = LeasePort();
  ASSERT_NE(leasePort, 0);
  EXPECT_TRUE(testkit::LoopbackListening(leasePort));

  // A second start on another terminal reopens this one and ends at once.
  std::size_t mark = s->Output().size();
  {
    auto second = Start();
    EXPECT_EQ(second->Wait(), 0) << second->Output();
    EXPECT_NE(second->Output().find(
                  "Telvora Companion is already running; its existing window was reopened.\r\n"),
              std::string::npos)
        << second->Output();
    EXPECT_TRUE(s->WaitFor("\aTelvora Companion: existing canonical window reopened.\r\n", mark))
        << s->Output();
  }
  ASSERT_NO_FATAL_FAILURE(Quit(*s));
  // What the program showed after its access line: the keys' answers and
  // fixed sentences only, never an error's own text.
  std::istringstream lines(s->Output().substr(s->Output().find('\n', access) + 1));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line == "i" || line == "q" || line.starts_with("Companion lifecycle: ") ||
        line.starts_with("The last-connection rule ") || line.starts_with("Direct LAN: ") ||
        line == "\aTelvora Companion: existing canonical window reopened." || line == kEnded)
      continue;
    EXPECT_TRUE(FixedFailureSentence(line)) << "[" << line << "]";
  }
  ExpectCleanEnd(*s, package_, leasePort);

  // A restart asks neither realm nor name; Ctrl-C ends it with status 1.
  auto again = Start();
  ASSERT_NO_FATAL_FAILURE(AnswerProductStart(*again, false));
  mark = again->Output().size();
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(), 1) << again->Output();
  EXPECT_NE(again->Output().find("qs-companion: ", mark), std::string::npos) << again->Output();
  EXPECT_TRUE(again->WaitForEcho(true));
  EXPECT_EQ(again->Output().find(kPassphrase), std::string::npos) << "the passphrase was shown";
  EXPECT_EQ(testkit::ProcessesInSession(again->pid()), std::vector<std::string>{});
  EXPECT_EQ(testkit::DirectoryEntries(package_ / "run"), 0);
  ExpectLeaseFree();
}

}  // namespace
