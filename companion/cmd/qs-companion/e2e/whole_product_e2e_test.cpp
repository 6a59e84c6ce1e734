// The whole product on this computer, every program a real process: the
// platform host run from a package root (the test runtime package with the
// platform host and the loopback companion beside it) with a Mobile
// descriptor, on this test's own X server and sound server; the fake core as
// its packaged interpreter, which says hello, captures the display and starts
// the companion's `mobile-product-host` with the platform host's values and
// its own platform binding, the lane relayed to this test over a Unix socket;
// this test as the lane's parent and as a LAN controller whose call reaches
// the product's core, which answers it by a capture through the platform
// host, and whose media start runs the stream sender with the real capture
// and audio helpers; the file bridge serves an offer meanwhile. The fake registry, the fake relay
// and a wormhole mailbox run beside. Every wait is on a line, a peer's answer, a socket or a
// process's exit, each bounded.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/classic_json.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/random.h"
#include "companion/cmd/qs-companion/e2e/fake_services.h"
#include "companion/cmd/qs-companion/e2e/lan_controller_steps.h"
#include "companion/cmd/qs-companion/e2e/lane_parent_task.h"
#include "companion/cmd/qs-companion/e2e/mobile_host_scene.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwire/json.h"
#include "companion/e2ee/identifiers.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/companion_calls.h"
#include "testkit/desktop_window.h"
#include "testkit/enroll_agent.h"
#include "testkit/file_service_peer.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/output_drain.h"
#include "testkit/peer_process.h"
#include "testkit/proc_table.h"
#include "testkit/pulse_server.h"
#include "testkit/stream_sender.h"
#include "testkit/trust_factory.h"
#include "testkit/wormhole_mailbox.h"
#include "testkit/xvfb_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qscompanion::e2e;
using Request = testkit::MobileLaneParent::Request;

constexpr std::string_view kSession = "whole-e2e-session";
// The comparison code the core asks the person at the computer to confirm.
constexpr std::string_view kComparisonCode = "HXK4R7WN";
constexpr std::chrono::seconds kBound{60};

// A copy of the package tree at `from` (files linked where the file system
// allows).
void CopyTree(const fs::path& from, const fs::path& to) {
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_symlink()) {
      fs::create_directories(target.parent_path());
      fs::copy_symlink(e.path(), target);
    } else if (e.is_directory()) {
      fs::create_directories(target);
    } else {
      LinkOrCopy(e.path(), target);
    }
  }
}

// The value of the record's last "NAME=" line.
std::string RecordValue(const fs::path& record, const std::string& name) {
  std::ifstream in(record);
  std::string value;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "=", 0) == 0) value = line.substr(name.size() + 1);
  return value;
}

// The processes of this user still running a program under `root`.
std::vector<std::string> ProcessesUnder(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  // Processes come and go meanwhile: an entry that went is skipped.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    const fs::path exe = fs::read_symlink(it->path() / "exe", gone);
    if (!gone && exe.string().rfind(root.string() + "/", 0) == 0)
      found.push_back(name + " " + exe.string());
  }
  return found;
}

// A listening Unix socket at `path`; its descriptor, -1 on failure.
int ListenUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first connection on `listener` within `bound`, -1 when none came.
int AcceptWithin(int listener, std::chrono::milliseconds bound) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Set for the road run by the kill row's runner: "POINT:SOCKET", the point
// ("box": while the confirmation box is up, before the lane exists; "call":
// once the controller's call was answered, or its media started) where the road reports its
// processes to the Unix socket SOCKET and waits to be killed.
constexpr const char* kPauseVariable = "QS_WHOLE_PRODUCT_PAUSE";

// One line from `fd` within `bound`; empty on its end or the bound.
std::string ReadLineWithin(int fd, std::chrono::milliseconds bound) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Whether process `pid` has ended (or ends within the bound).
bool Ends(pid_t pid) {
  if (pid <= 0) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended =
      ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1;
  ::close(fd);
  return ended;
}

// Process `pid` is gone, reaped by its parent: a zombie fails, as does no
// pid at all.
void ExpectReaped(pid_t pid, std::string_view what) {
  ASSERT_GT(pid, 0) << what;
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << what << " " << pid;
  EXPECT_EQ(errno, ESRCH) << what << " " << pid;
}

class WholeProduct : public testing::Test {
 protected:
  // One X server and one sound server for the binary, started on the main
  // thread.
  static void SetUpTestSuite() {
    if (testkit::MissingXvfb() || !testkit::PulseServer::Installed()) return;
    auto x = testkit::XvfbServer::Start("1280x720x24");
    if (x) xServer_ = x->release();
    sound_ = new testkit::PulseServer();
  }
  static void TearDownTestSuite() {
    delete sound_;
    sound_ = nullptr;
    delete xServer_;
    xServer_ = nullptr;
  }

  void SetUp() override {
    TESTKIT_REQUIRE_XVFB();
    TESTKIT_REQUIRE_PULSE();
    TESTKIT_REQUIRE_PYTHON3();  // the file service and the virtual-file helper
    // The box, the person's key presses, the text recognition and the
    // platform host's death signal.
    for (const char* tool : {"/usr/bin/zenity", "/usr/bin/xdotool", "/usr/bin/ffmpeg",
                             "/usr/bin/tesseract", "/usr/bin/setpriv"}) {
      if (::access(tool, X_OK) == 0) continue;
      if (testkit::RunningInCI()) GTEST_FAIL() << tool << " is missing; run scripts/setup.sh";
      GTEST_SKIP() << tool << " is missing; run scripts/setup.sh";
    }
    ASSERT_NE(xServer_, nullptr) << "Xvfb did not start";
    ASSERT_TRUE(sound_ && sound_->ok()) << (sound_ ? sound_->error() : "");
    ASSERT_FALSE(scratch_.path().empty());
    for (const char* dir : {"home", "cache", "data", "tmp", "registry"})
      fs::create_directories(scratch_ / dir);
    ASSERT_TRUE(mailbox_.Start()) << mailbox_.output();
    std::string relayPort;
    std::map<std::string, std::string> registryPrinted;
    qscompanion::e2e::StartFakeRelayAndRegistry(relay_, registry_, scratch_ / "registry", kBound,
                                                relayPort, registryPrinted);
    ASSERT_FALSE(HasFatalFailure());

    // The package root: the test runtime package with the platform host and
    // the companion beside its verified directories.
    package_ = scratch_ / "package";
    CopyTree(QS_TEST_RUNTIME_DIR, package_);
    LinkOrCopy(QS_PLATFORM_HOST_PROGRAM, package_ / "qs-platform-host");
    LinkOrCopy(QS_COMPANION_LOOPBACK_PROGRAM, package_ / "qs-companion");

    // The stream sender's behaviour, above the package root: run the helpers
    // and read them before ready.
    senderRecord_.emplace(scratch_ / "sender.record");
    ASSERT_FALSE(testkit::WriteStreamSenderConfig(
        scratch_ / "qs-stream-sender.conf", {"record=" + senderRecord_->Path(), "helpers=read"}));

    const fs::path dialog = scratch_ / "dialog.behaviour";
    WriteDialogBehaviour("none");

    epochText_ = base::EncodeBase64url(base::SystemRandom().Draw(32));
    const fs::path epoch = scratch_ / "epoch";
    WriteFile(epoch, epochText_, fs::perms::owner_read | fs::perms::owner_write);

    record_ = scratch_ / "core.record";
    laneSocket_ = scratch_ / "lane.sock";
    const fs::path behaviour = scratch_ / "core.behaviour";
    std::ofstream(behaviour) << "lane_socket=" << laneSocket_.string()
                             << "\nepoch_file=" << epoch.string()
                             << "\nmobile_release=" << MobileRelease(trust_)
                             << "\ntrust_file=" << registryPrinted["embedded-trust"]
                             << "\nmailbox_url=" << mailbox_.URL()
                             << "\nconsent_behaviour=" << dialog.string()
                             << "\nrecord=" << record_.string()
                             << "\nconfirm_code=" << kComparisonCode << "\n";

    // The private session directory with its Mobile descriptor.
    sessionDir_ = scratch_ / "session";
    fs::create_directories(sessionDir_);
    fs::permissions(sessionDir_, fs::perms::owner_all);
    descriptor_ = sessionDir_ / "descriptor.json";
    WriteFile(
        descriptor_,
        R"({"endpoint":"mobile-relay","token":"mobile-token","session_id":")" +
            std::string(kSession) +
            R"(","workspace":"workspace","mobile_companion_e2ee":{},"companion_direct_lan_enabled":true,)"
            R"("companion_exit_policy":"end","fake_core_behaviour":")" +
            behaviour.string() + R"("})",
        fs::perms::owner_read | fs::perms::owner_write);

    const std::uint64_t now = NowMS();
    NameController(trust_, a_, "controller-a", 987654321, "Service laptop A", now);
    (void)trust_.Key("root-a");
    (void)trust_.Key(testkit::TrustFactory::kFakeRegistryPreferredKey);
  }

  // The platform host on the descriptor: this test's display, its sound
  // server's runtime folder (PulseAudio's default place) and scratch homes;
  // nothing else of this process's environment.
  void StartPlatformHost() {
    const std::vector<std::string> environment = {
        "HOME=" + scratch_ / "home",          "XDG_CACHE_HOME=" + scratch_ / "cache",
        "XDG_DATA_HOME=" + scratch_ / "data", "XDG_RUNTIME_DIR=" + sound_->dir(),
        "TMPDIR=" + scratch_ / "tmp",         "LANG=C.UTF-8",
        "DISPLAY=" + xServer_->Display(),     "PATH=/usr/bin:/bin"};
    // It dies with this test binary, as its children die with it.
    platformHost_.emplace(
        std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--",
                                 package_ / "qs-platform-host", descriptor_.string()},
        environment);
    ASSERT_NE(platformHost_->pid(), 0);
    hostOutput_.emplace(platformHost_->TakeOutput());
  }

  fs::path ProductRoot() const { return fs::canonical(sessionDir_) / "mobile-product"; }

  LANAccess ReadLANAccess() { return qscompanion::e2e::ReadLANAccess(ProductRoot()); }

  std::unique_ptr<cspcarrier::Conn> DialLAN() { return DialLoopback(kMobileLANPort); }

  // Controller `c` over the LAN listener: the bootstrap with the access
  // file's password, then the Join and enrolment (the dialog allows).
  void JoinOverLAN(const LANAccess& lan, Controller& c) {
    std::unique_ptr<cspcarrier::Conn> stream;
    ASSERT_NO_FATAL_FAILURE(BootstrapOverLAN(
        trust_, c, DialLAN(), lan.computer_id, lan.password, [&] { return Trace(); }, stream));
    const base::Error err = JoinAndEnrol(trust_, c, *stream);
    ASSERT_FALSE(err) << err.Message() << "\n" << Trace();
    const base::Error ended = testkit::AwaitJoinEnd(*stream);
    ASSERT_FALSE(ended) << ended.Message() << "\n" << Trace();
    (void)stream->Close();
  }

  // A Login of `c` over the LAN listener; one the companion closed before its
  // first frame (while it finished the Join) is tried again.
  std::unique_ptr<testkit::ApplicationController> LoginOverLAN(Controller& c) {
    std::unique_ptr<cspcarrier::Conn> conn;
    std::optional<testkit::LoginDriver> login;
    const auto out = LoginToCommit(trust_, c, [this] { return DialLAN(); }, conn, login);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message()) << "\n" << Trace();
    if (!out || !out->committed) return nullptr;
    return std::make_unique<testkit::ApplicationController>(std::move(conn), login->TakeChannel());
  }

  // For failure messages: the lane's lines so far, the standard error of the
  // platform host, its core and the companion that has come, and who else
  // holds the LAN port.
  std::string Trace() {
    std::string out;
    if (parent_) {
      for (const Request& r : parent_->Requests())
        out += r.Operation() + " " + r.Member("payload").substr(0, 300) + "\n";
    }
    if (hostOutput_) {
      std::istringstream text(hostOutput_->Text());
      for (std::string line; std::getline(text, line);) out += "stderr: " + line + "\n";
    }
    return out + LANPortHolders(std::atoi(RecordValue(record_, "host_pid").c_str()));
  }

  // The kill row's pause: tells the runner's parent the processes of the
  // road and the scratch folder, then waits (bounded) to be killed.
  void PauseForTheKill(std::string_view point) {
    const char* pause = std::getenv(kPauseVariable);
    if (pause == nullptr || std::string_view(pause).rfind(std::string(point) + ":", 0) != 0) return;
    const std::string socket = pause + point.size() + 1;
    std::string pids = std::to_string(xServer_->Pid()) + " " + std::to_string(sound_->Pid()) + " " +
                       std::to_string(platformHost_->pid()) + " " +
                       RecordValue(record_, "host_pid");
    for (const std::string& p : ProcessesUnder(package_)) pids += " " + p.substr(0, p.find(' '));
    for (auto* peer : {&relay_, &registry_})
      if (*peer) pids += " " + std::to_string((*peer)->pid());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    const std::string line = "scratch=" + scratch_.path() + " pids=" + pids + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    (void)ReadLineWithin(fd, 5 * kBound);
    ::close(fd);
  }

  // The bridge road: a folder "Tree" holding a folder with one file,
  // offered by the file service and pasted by the fake helper; the bridge
  // ends with status 0, the file lies in the destination, the folder it made
  // has the offer's time and the stage folder is gone.
  void BridgeOneOffer() {
    const fs::path bridge = scratch_ / "bridge";
    const fs::path source = bridge / "src" / "Tree";
    const fs::path dest = bridge / "dest";
    const fs::path stage = bridge / "tmp";
    for (const fs::path& d : {source, dest, stage}) fs::create_directories(d);
    const std::string contents = "bytes of the whole road\n";
    fs::create_directories(source / "docs");
    std::ofstream(source / "docs" / "f.txt") << contents;
    const testkit::OfferEntry entries[] = {{".", true, 0, 1600000000},
                                           {"docs", true, 0, 1600003600},
                                           {"docs/f.txt", false, contents.size(), 1600007200}};
    std::string items;
    for (const testkit::OfferEntry& e : entries) items += (items.empty() ? "" : ",") + e.JSON();
    const std::string scenario =
        R"({"offers":[{"remoteAvailable":true,"remote":{"id":"t1","name":"Tree","directory":true,)"
        R"("manifestSha256":"auto"}}],"items":{"t1":{"source":")" +
        source.string() + R"(","paste":"finish","entries":[)" + items + "]}}}";
    testkit::FileServicePeer service(scenario);
    ASSERT_TRUE(service.Started()) << service.Output();
    const std::string config =
        testkit::WriteConnectionFile(service.Dir(), service.URL(), std::string(64, 't'), 0600);
    const std::string helper = testkit::WriteFakeHelper(bridge);
    const std::vector<std::string> argv = {QS_VIRTUAL_FILE_BRIDGE_PROGRAM, "-config", config,
                                           "--helper=" + helper};
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + scratch_ / "home",
        "TMPDIR=" + stage.string(),
        "QS_FAKE_HELPER_REPORT=" + (bridge / "report").string(),
        "QS_FAKE_HELPER_DEST=" + dest.string(),
        "QS_FAKE_HELPER_SCRIPT="};
    testkit::PeerProcess program(argv, environment);
    EXPECT_EQ(program.Wait(kBound), 0) << program.output();
    EXPECT_EQ(ReadAll(dest / "Tree" / "docs" / "f.txt"), contents);
    // A folder the paste made takes the offer's time.
    struct stat st{};
    ASSERT_EQ(::lstat((dest / "Tree" / "docs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600003600);
    EXPECT_TRUE(fs::is_empty(stage));
  }

  void Road(bool media);

  // The consent dialog allows: the agent alone ("none"), or `media` without
  // the agent (a new connection's answer cannot hold both).
  void WriteDialogBehaviour(std::string_view media) {
    const fs::path log = scratch_ / "dialog.log";
    std::ofstream(scratch_ / "dialog.behaviour")
        << "args=" << log.string() << "\nlog=" << log.string()
        << "\nallow=true\nagent=" << (media == "none" ? "true" : "false") << "\nmedia=" << media
        << "\n";
  }

  static testkit::XvfbServer* xServer_;
  static testkit::PulseServer* sound_;

  testkit::TrustFactory trust_;
  platform::ScratchDir scratch_;
  testkit::WormholeMailbox mailbox_;
  std::optional<testkit::PeerProcess> relay_, registry_;
  std::optional<testkit::StreamSenderRecord> senderRecord_;
  std::string epochText_;
  fs::path package_, record_, laneSocket_, sessionDir_, descriptor_;
  Controller a_;
  // The platform host goes first, so that the parent's read of the lane ends.
  std::optional<Parent> parent_;
  // The platform host's output pipe, which its core and the companion share,
  // read all along; it outlives the platform host.
  std::optional<testkit::OutputDrain> hostOutput_;
  std::optional<testkit::PeerProcess> platformHost_;
};

testkit::XvfbServer* WholeProduct::xServer_ = nullptr;
testkit::PulseServer* WholeProduct::sound_ = nullptr;

// The road of one call through every program, with a media start and stop
// when `media`, and the clean end: the owner and the controller gone, the
// companion, the core and the platform host end with status 0 and leave only
// the workspace with its private captures, no process and no listening port.
void WholeProduct::Road(bool media) {
  if (media) WriteDialogBehaviour("view");
  const int listener = ListenUnix(laneSocket_);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(StartPlatformHost());
  const pid_t platformHostPid = platformHost_->pid();
  // The core's secure channel confirmation: the box is on this test's
  // display; once the core has read it, the person answers Yes.
  const std::vector<std::string> display = {"DISPLAY=" + xServer_->Display(), "PATH=/usr/bin:/bin"};
  const std::string window =
      testkit::ShownWindow(std::string(kComparisonCode) + "$", display, kBound);
  ASSERT_FALSE(window.empty()) << "no confirmation box\n" << Trace();
  // Reading the box runs the text recognition, up to 20 times.
  ASSERT_TRUE(hostOutput_->WaitFor("qs-fake-core: confirmation box read", 5 * kBound)) << Trace();
  PauseForTheKill("box");
  EXPECT_EQ(testkit::PressKeyOn(window, "Return", display, kBound), "");
  const int lane = AcceptWithin(listener, kBound);
  ::close(listener);
  ASSERT_GE(lane, 0) << "the core did not relay the lane\n" << Trace();
  parent_.emplace(std::string(kSession), epochText_, lane);
  Parent& parent = *parent_;
  parent.Start({});
  // On every way out the platform host goes first, so the parent's task ends.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } stopFirst{[this] {
    platformHost_.reset();
    parent_->Join();
  }};

  // The core checked its session file, said hello, read the code in the box
  // it had asked for and was told Yes, all before it started the host; its
  // captures lie in the workspace.
  EXPECT_NE(RecordValue(record_, "ocr").find(kComparisonCode), std::string::npos)
      << RecordValue(record_, "ocr") << "\n"
      << Trace();
  EXPECT_NE(RecordValue(record_, "confirmed").find(R"("confirmed":true)"), std::string::npos)
      << RecordValue(record_, "confirmed");
  const std::string sessionCapture = RecordValue(record_, "capture");
  EXPECT_NE(sessionCapture.find(R"("ok":true)"), std::string::npos) << sessionCapture;
  EXPECT_NE(sessionCapture.find(R"("width":1280)"), std::string::npos) << sessionCapture;

  ASSERT_TRUE(parent.WaitFor(qscompanion::e2e::OwnerCounted)) << Trace();
  const LANAccess lan = ReadLANAccess();
  EXPECT_EQ(lan.mode, "product_lan");
  // The Mobile host's LAN listening sockets, for the clean end: it publishes
  // its access file once it listens.
  const std::vector<std::string> lanListeners = testkit::ProcessListeningInodes(
      std::atoi(RecordValue(record_, "host_pid").c_str()), kMobileLANPort);
  EXPECT_FALSE(lanListeners.empty());

  // The controller's call reaches the product's core, which answers it by a
  // capture of its own through the platform host the companion handed it.
  ASSERT_NO_FATAL_FAILURE(JoinOverLAN(lan, a_));
  auto app = LoginOverLAN(a_);
  ASSERT_NE(app, nullptr);
  if (!media) {
    auto answer = testkit::SystemInfoCall(*app, "a1");
    testkit::ExpectSystemInfoAnswered(answer);
    ASSERT_TRUE(answer.has_value());
    const std::string result(base::AsString(answer->Payload));
    EXPECT_NE(result.find(R"("platform":{)"), std::string::npos) << result;
    EXPECT_EQ(result.find("platform_error"), std::string::npos) << result;
    EXPECT_NE(result.find(R"("content_type":"image/png")"), std::string::npos) << result;
    EXPECT_NE(result.find(R"("height":720)"), std::string::npos) << result;
  }

  std::vector<std::string> mediaPids;
  const std::string stream = "00112233445566778899aabbccddeeff";
  if (media) {
    // Media: a start makes the companion run the stream sender, which runs the
    // capture helper on this test's display and the audio helper on its sound
    // server and reports ready once it has read their first bytes.
    // The capture program sends a frame when the picture changes: a pulsing
    // progress bar keeps changing it.
    testkit::PeerProcess moving(
        {"/usr/bin/zenity", "--progress", "--pulsate", "--no-cancel", "--text", "moving"},
        {"DISPLAY=" + xServer_->Display(), "HOME=" + scratch_ / "home", "PATH=/usr/bin:/bin",
         "LANG=C.UTF-8", "NO_AT_BRIDGE=1"});
    const std::string start =
        R"({"action":"start","stream_id":")" + stream +
        R"(","kind":"video","sdp":"v=0 offer","codec":"vp8","capture":"native-auto",)"
        R"("fps":30,"bitrate_mbps":8})";
    auto started = app->Request("m1", cspapplication::MethodMediaSignal, base::AsBytes(start));
    ASSERT_TRUE(started.has_value()) << started.error().Message() << "\n" << Trace();
    const std::string startAnswer(base::AsString(started->Payload));
    std::string senderLines;
    for (const std::string& line : senderRecord_->Lines())
      senderLines += line.substr(0, 200) + "\n";
    ASSERT_NE(startAnswer.find(R"("state":"answer")"), std::string::npos)
        << "kind " << started->Kind << ": " << startAnswer << "\n"
        << senderLines << Trace();
    const auto header = senderRecord_->WaitFor("capture-header=");
    ASSERT_TRUE(header) << Trace();
    EXPECT_EQ(header->rfind("capture-header=YUV4MPEG2 W1280 H720", 0), 0u) << *header;
    EXPECT_TRUE(senderRecord_->WaitFor("capture-frames=5"));
    EXPECT_TRUE(senderRecord_->WaitFor("audio-bytes=3840"));
    mediaPids = senderRecord_->WaitForAll("helper=", 2);
    ASSERT_EQ(mediaPids.size(), 2u);
    const auto sender = senderRecord_->WaitFor("pid=");
    ASSERT_TRUE(sender);
    mediaPids.push_back(sender->substr(4));
  }

  PauseForTheKill("call");

  if (media) {
    // "stop" ends the sender and both helpers.
    const std::string stop = R"({"action":"stop","stream_id":")" + stream + R"(","kind":"video"})";
    auto stopped = app->Request("m2", cspapplication::MethodMediaSignal, base::AsBytes(stop));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
    const std::string stopAnswer(base::AsString(stopped->Payload));
    EXPECT_NE(stopAnswer.find(R"("state":"stopped")"), std::string::npos)
        << "kind " << stopped->Kind << ": " << stopAnswer;
    EXPECT_EQ(senderRecord_->WaitForAll("helper-exit=", 2).size(), 2u);
    // Gone, not merely ended: the sender reaps each helper before it records
    // its exit, and the companion reaps the sender before it answers the stop,
    // so a zombie left unreaped fails here.
    for (const std::string& pid : mediaPids) ExpectReaped(std::atoi(pid.c_str()), "media process");
  }

  // Beside the running product, the file bridge serves one offer of the
  // loopback file service to the virtual-file helper into its destination.
  ASSERT_NO_FATAL_FAILURE(BridgeOneOffer());

  // The owner closes, the controller ends: the last connection's end.
  parent.CloseOwner();
  auto ended = testkit::SessionEndCall(*app, "end");
  EXPECT_TRUE(ended.has_value()) << ended.error().Message();
  app.reset();
  auto end = parent.WaitForOperation("request_local_end");
  ASSERT_TRUE(end) << Trace();
  EXPECT_EQ(end->Member("payload"), R"({"reason":"last_connection_ended"})");
  EXPECT_EQ(platformHost_->Wait(kBound), 0) << Trace();
  EXPECT_TRUE(hostOutput_->WaitFor("qs-fake-core: mobile-product-host exited 0", kBound))
      << Trace();
  ASSERT_TRUE(parent.WaitForEnd());
  parent.Join();
  EXPECT_EQ(parent.Faults(), std::vector<std::string>{});

  // Only the descriptor and the workspace are left, the captures private.
  std::set<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(sessionDir_))
    left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"descriptor.json", "workspace"}));
  int captures = 0;
  for (const fs::directory_entry& e :
       fs::directory_iterator(sessionDir_ / "workspace" / "captures")) {
    ++captures;
    struct stat st{};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
  }
  EXPECT_GE(captures, 1);

  // No process of the run is left, nor a listening port: the platform host
  // (reaped here), its core (reaped by it) and the Mobile host (reaped by the
  // core).
  ExpectReaped(platformHostPid, "platform host");
  ExpectReaped(std::atoi(RecordValue(record_, "pid").c_str()), "core");
  ExpectReaped(std::atoi(RecordValue(record_, "host_pid").c_str()), "Mobile host");
  EXPECT_EQ(ProcessesUnder(package_), std::vector<std::string>{});
  const std::string platformPort = RecordValue(record_, "platform_port");
  ASSERT_FALSE(platformPort.empty());
  EXPECT_FALSE(testkit::LoopbackListening(std::stoi(platformPort)));
  // The LAN listener binds every address, IPv4 and IPv6. Its host has gone
  // and its descriptors with it, so what could still listen is a socket
  // handed to a child; another run on this machine may take the port
  // meanwhile. So: none of the sockets the host listened on listens still,
  // whoever holds it (a socket's inode names it machine-wide).
  EXPECT_FALSE(testkit::AnyStillListening(lanListeners, kMobileLANPort));
  // Every writer of the pipe has gone with the run.
  EXPECT_TRUE(hostOutput_->WaitForEnd(kBound)) << Trace();
  EXPECT_EQ(hostOutput_->Text().find(lan.password), std::string::npos)
      << "the LAN password reached standard error";
}

TEST_F(WholeProduct, ACallReachesTheXServerThroughThePlatformHostAndTheRunEndsClean) {
  Road(false);
}

// The media road: the controller's access holds media ("view", which a new
// connection's answer cannot give together with the agent, so this row makes
// no agent call); a pulsing progress bar keeps the display changing.
TEST_F(WholeProduct, AMediaStartRunsTheCaptureAndAudioHelpersAndStopEndsThem) { Road(true); }

// The road's test binary killed outright (SIGKILL to its runner's process
// group) leaves no X server, sound server, platform host, core, companion
// or confirmation box behind: the servers and the platform host die with the
// binary, each program's children with their parent. Killed while the box
// is up, nothing of the test's own (the lane) ends the run; killed after the
// media start, the Mobile host, the stream sender and its helpers are
// running too.
void KillTheRoadAt(const std::string& point, const std::string& road);

TEST(WholeProductKill, AKilledTestBinaryLeavesNoServerNorProductProcess) {
  TESTKIT_REQUIRE_XVFB();
  TESTKIT_REQUIRE_PULSE();
  if (std::getenv(kPauseVariable) != nullptr) GTEST_SKIP() << "the runner's own road";
  // Killed while the box is up (the call's road), and while the media
  // helpers run (the media road).
  const std::pair<const char*, const char*> rows[] = {
      {"box", "WholeProduct.ACallReachesTheXServerThroughThePlatformHostAndTheRunEndsClean"},
      {"call", "WholeProduct.AMediaStartRunsTheCaptureAndAudioHelpersAndStopEndsThem"}};
  for (const auto& [point, road] : rows) {
    SCOPED_TRACE(point);
    KillTheRoadAt(point, road);
  }
}

void KillTheRoadAt(const std::string& point, const std::string& road) {
  platform::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string socket = dir / "pause.sock";
  const int listener = ListenUnix(socket);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(kPauseVariable) + "=" + point + ":" + socket);
  testkit::PeerProcess runner({fs::read_symlink("/proc/self/exe"), "--gtest_filter=" + road},
                              environment);
  ASSERT_NE(runner.pid(), 0);
  const int reported = AcceptWithin(listener, 5 * kBound);
  ::close(listener);
  ASSERT_GE(reported, 0) << "the road did not reach its middle\n" << runner.output();
  const std::string line = ReadLineWithin(reported, kBound);
  ASSERT_EQ(line.rfind("scratch=", 0), 0u) << line;

  ASSERT_EQ(::kill(-runner.pid(), SIGKILL), 0);
  runner.Wait(kBound);
  ::close(reported);
  std::istringstream fields(line.substr(line.find(" pids=") + 6));
  int count = 0;
  for (pid_t pid; fields >> pid; ++count)
    EXPECT_TRUE(Ends(pid)) << "process " << pid << " outlived the test binary";
  EXPECT_GE(count, 5) << line;
  std::error_code ec;
  fs::remove_all(line.substr(8, line.find(" pids=") - 8), ec);
}

}  // namespace
