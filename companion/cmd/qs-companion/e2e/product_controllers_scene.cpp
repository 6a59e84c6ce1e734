#include "companion/cmd/qs-companion/e2e/product_controllers_scene.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "companion/cmd/qs-companion/e2e/fake_services.h"
#include "companion/cmd/qs-companion/e2e/relay_controller_steps.h"
#include "testkit/loopback_port.h"
#include "testkit/proc_table.h"

namespace qscompanion::e2e::product_controllers {
namespace {

void LinkOrCopy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

std::string Lifecycle(int connections) {
  return fmt::format(
      "Companion lifecycle: C \xe2\x80\x94 keep ready; authenticated connections: {}; admission: "
      "ready for new "
      "connections.",
      connections);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Announcements::Announcements(std::string path) : socket_(std::move(path)) {
  thread_ = std::thread([this] {
    for (;;) {
      std::string line = socket_.Await();
      if (line.empty()) break;
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    }
  });
}

Announcements::~Announcements() {
  socket_.End();
  thread_.join();
}

bool Announcements::WaitFor(std::string_view text) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kBound, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  });
}

void ProductControllers::SetUp() {
  ASSERT_FALSE(scratch_.path().empty());
  for (const char* dir : {"home", "cache", "tmp", "registry"})
    fs::create_directories(scratch_ / dir);
  ASSERT_TRUE(mailbox_.Start()) << mailbox_.output();
  std::map<std::string, std::string> registryPrinted;
  qscompanion::e2e::StartFakeRelayAndRegistry(relay_, registry_, scratch_ / "registry", kBound,
                                              relayPort_, registryPrinted);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(registryPrinted.count("relay-endpoint")) << registry_->output();
  trustFile_ = registryPrinted["embedded-trust"];
  relayEndpoint_ =
      DecodeFile<cspconnectioninfo::FixedServiceEndpoint>(registryPrinted["relay-endpoint"]);
  lanPort_ = testkit::FreeLoopbackPort();
  ASSERT_GT(lanPort_, 0);
  package_ = scratch_ / "package";
  LinkOrCopy(QS_COMPANION_LOOPBACK_PROGRAM, package_ / "qs-companion");
  // The test runtime package's dialog stand-in logs its arguments and the
  // progress frames it reads.
  dialogLog_ = scratch_ / "dialog.log";
  behaviour_ = scratch_ / "dialog.behaviour";
  dialogRecord_ = scratch_ / "dialog-request.json";
  announcements_.emplace(scratch_ / "announce.sock");
  // Each consent dialog waits for one byte of this FIFO before it answers.
  // The test holds it open for reading and writing, so a byte written
  // before the dialog opens it waits there and a write never blocks.
  const std::string hold = scratch_ / "hold.fifo";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  holdFd_ = ::open(hold.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holdFd_, 0);
  std::ofstream(behaviour_) << "args=" << dialogLog_.string()
                            << "\nprogress_log=" << dialogLog_.string()
                            << "\nlog=" << dialogLog_.string()
                            << "\nrecord=" << dialogRecord_.string()
                            << "\nannounce=" << announcements_->Path()
                            << "\nhold=" << (scratch_ / "hold.fifo")
                            << "\nallow=true\nagent=true\nmedia=none\n";

  const std::uint64_t now = NowMS();
  NameController(trust_, a_, "controller-a", 987654321, "Service laptop A", now);
  NameController(trust_, b_, "controller-b", 987654322, "Service laptop B", now);
  (void)trust_.Key("root-a");
  (void)trust_.Key(testkit::TrustFactory::kFakeRegistryPreferredKey);
}

void ProductControllers::TearDown() {
  if (holdFd_ >= 0) ::close(holdFd_);
}

void ProductControllers::ReleaseDialog() { EXPECT_EQ(::write(holdFd_, "x", 1), 1); }

std::unique_ptr<TerminalSession> ProductControllers::Start() {
  TerminalSession::Options options;
  options.argv = {package_ / "qs-companion",
                  "product-host",
                  "--native-manifest",
                  std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json",
                  "--lan-bind",
                  "127.0.0.1",
                  "--lan-port",
                  std::to_string(lanPort_)};
  options.env =
      TerminalSession::EnvironmentWith({{"HOME", scratch_ / "home"},
                                        {"XDG_CACHE_HOME", scratch_ / "cache"},
                                        {"TMPDIR", scratch_ / "tmp"},
                                        {"TZ", "UTC"},
                                        {"QS_LOOPBACK_TRUST_FILE", trustFile_},
                                        {"QS_LOOPBACK_MAILBOX_URL", mailbox_.URL()},
                                        {"QS_FAKE_CONSENT_DIALOG_BEHAVIOUR", behaviour_.string()}});
  auto s = TerminalSession::Start(options);
  EXPECT_NE(s, nullptr);
  return s;
}

void ProductControllers::AnswerStart(TerminalSession& s, bool firstStart,
                                     const std::function<void()>& beforeReady) {
  ASSERT_TRUE(s.WaitFor("Vault passphrase: ")) << s.Output();
  ASSERT_TRUE(s.WaitForEcho(false));
  s.Type(std::string(kPassphrase) + "\n");
  const std::size_t mark = s.Output().size();
  if (firstStart) {
    ASSERT_TRUE(s.WaitFor("Companion display name: ", mark)) << s.Output();
    s.Type("Desk\n");
  }
  ASSERT_TRUE(s.WaitFor("Security-Relay [Enter: keep saved choice, initially auto]: ", mark))
      << s.Output();
  s.Type("\n");
  ASSERT_TRUE(s.WaitFor("Confirm A, B or C: ", mark)) << s.Output();
  s.Type("\n");
  if (beforeReady) {
    ASSERT_NO_FATAL_FAILURE(beforeReady());
  }
  ASSERT_TRUE(s.WaitFor(kReady, mark)) << s.Output();
  if (!firstStart) {
    EXPECT_EQ(s.Output().find("Companion realm: "), std::string::npos) << s.Output();
    EXPECT_EQ(s.Output().find("Companion display name: "), std::string::npos) << s.Output();
  }
}

void ProductControllers::Key(TerminalSession& s, std::string_view key, std::string_view line) {
  const std::size_t mark = s.Output().size();
  s.Type(std::string(key) + "\n");
  ASSERT_TRUE(s.WaitFor(line, mark)) << s.Output();
}

std::pair<std::string, std::string> ProductControllers::ShowShort(TerminalSession& s,
                                                                  bool awaitCode) {
  std::pair<std::string, std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t mark = s.Output().size();
    s.Type("v\n");
    if (!s.WaitFor("M zeigt die manuellen Verbindungsdaten.", mark)) break;
    const std::string shown = s.Output().substr(mark);
    std::smatch password, code;
    if (std::regex_search(shown, password, std::regex("Tempor\xc3\xa4res Kennwort: ([^\r]+)\r\n")))
      out.first = password[1];
    if (std::regex_search(shown, code, std::regex("\nWormhole-Code: ([^\r]+)\r\n")))
      out.second = code[1];
    if (!out.first.empty() && (!awaitCode || !out.second.empty())) return out;
  }
  ADD_FAILURE() << "V never showed the offer\n" << s.Output();
  return out;
}

void ProductControllers::AwaitConnections(TerminalSession& s, int connections) {
  const std::string wanted = Lifecycle(connections);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t mark = s.Output().size();
    s.Type("i\n");
    ASSERT_TRUE(s.WaitFor("Direct LAN: ", mark)) << s.Output();
    if (s.Output().find(wanted, mark) != std::string::npos) return;
  }
  FAIL() << "never " << wanted << "\n" << s.Output();
}

RelayDetails ProductControllers::ShowRelay(TerminalSession& s) {
  const std::size_t mark = s.Output().size();
  s.Type("m\n");
  EXPECT_TRUE(s.WaitFor("Expires: ", mark)) << s.Output();
  EXPECT_TRUE(s.WaitFor("\r\n", s.Output().find("Expires: ", mark))) << s.Output();
  const std::string shown = s.Output().substr(mark);
  std::smatch m;
  RelayDetails out;
  if (!std::regex_search(
          shown, m,
          std::regex("Companion ID: ([0-9]{9})\r\nTemporary password: ([0-9a-f]{48})\r\n"
                     "Relay: (127\\.0\\.0\\.1:[0-9]+)\r\nExpires: [^\r]+\r\n"))) {
    ADD_FAILURE() << shown;
    return out;
  }
  out.computerID = m[1];
  out.password = m[2];
  out.relay = m[3];
  EXPECT_EQ(out.relay, "127.0.0.1:" + relayPort_);
  return out;
}

long ProductControllers::DialogRequests() {
  std::istringstream lines(ReadAll(dialogLog_));
  long n = 0;
  for (std::string line; std::getline(lines, line);) n += line.starts_with("begin ") ? 1 : 0;
  return n;
}

void ProductControllers::ExpectDialogDecided(TerminalSession& s, std::size_t mark,
                                             long requestsBefore, std::string_view sas) {
  EXPECT_EQ(DialogRequests(), requestsBefore + 1) << ReadAll(dialogLog_);
  const std::string request = ReadAll(dialogRecord_);
  if (!sas.empty()) {
    EXPECT_NE(request.find(fmt::format(R"("comparison_code":"{}")", sas)), std::string::npos)
        << request;
  }
  for (std::string_view typed : {"Type JOIN", "Type LOGIN", "Type ADD SECOND CONTROLLER"}) {
    EXPECT_EQ(s.Output().find(typed, mark), std::string::npos) << s.Output();
  }
}

std::string ProductControllers::RegistryChange(const std::string& line) {
  EXPECT_TRUE(registry_->WriteLine(line));
  return registry_->ReadLine(kBound).value_or("");
}

void ProductControllers::Quit(TerminalSession& s) {
  ASSERT_NO_FATAL_FAILURE(Key(s, "q", kEnded));
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  EXPECT_TRUE(s.WaitForEcho(true));
  EXPECT_EQ(s.Output().find(kPassphrase), std::string::npos) << "the passphrase was shown";
}

void ProductControllers::ExpectCleanEnd(const TerminalSession& s) {
  EXPECT_EQ(testkit::ProcessesInSession(s.pid()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(package_ / "data" / "vault"));
  EXPECT_EQ(testkit::DirectoryEntries(package_ / "run"), 0);
  const fs::path lock =
      fs::path(scratch_.path()) / "cache" / "QuorvelStack" / "companion" / "instance.lock";
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_EQ(ReadAll(dialogLog_).find(kPassphrase), std::string::npos)
      << "the passphrase reached the dialog";
}

}  // namespace qscompanion::e2e::product_controllers
