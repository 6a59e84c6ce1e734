// End to end: the built qs-platform-host copied into a generated package root
// (its package root is where its executable really lies), run as a process,
// with the Python fake core as its child.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>

#include "base/classic_json.h"
#include "platformhost/host_testing.h"
#include "platformhost/paths.h"
#include "testkit/desktop_window.h"
#include "testkit/peer_process.h"

// Last: Xlib's macros clash with ordinary names.
#include "platformhost/x11_testing.h"

namespace platformhost {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kTrust = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The environment the platform host runs with; the child must see only the
// listed names.
const std::vector<std::string> kHostEnvironment = {
    "HOME=/home/someone",   "LANG=C.UTF-8",
    "TMPDIR=/tmp",          "XDG_RUNTIME_DIR=/run/user/1000",
    "SECRET_OF_THE_HOST=1", "PATH=/usr/local/bin:/usr/bin:/bin",
    "PYTHONPATH=/elsewhere"};

class PlatformHostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "pkg";
    session_ = dir_ / "session";
    for (const char* d :
         {"pkg", "pkg/runtime", "pkg/runtime/bin", "pkg/core", "pkg/bin", "session"})
      ::mkdir((dir_ / d).c_str(), 0700);
    std::filesystem::copy_file(QS_PLATFORM_HOST_PROGRAM, root_ + "/qs-platform-host");
    ::symlink("/usr/bin/python3", (root_ + "/runtime/bin/python3").c_str());
    std::string fake = ReadFile(testing::SourcePath("testkit/testdata/fake_core.py"));
    WriteFile(root_ + "/core/quorvel_stack_companion.py", fake);
    WriteFile(root_ + "/bin/qs-e2ee", fake, 0700);
    WriteFile(root_ + "/QS_NATIVE_RUNTIME.json",
              R"({"format":"quorvel-stack-native-runtime-v1","source_commit":")" + kCommit +
                  R"(","product_public_trust_sha256":")" + kTrust +
                  R"(","product_realm":"realm.example"})");
  }

  // A descriptor with the fake core's instructions; `extra` adds members.
  std::string Descriptor(const std::string& extra, int exitStatus = 0) {
    std::string path = session_ + "/descriptor.json";
    WriteFile(
        path,
        R"({"endpoint":"tcp://core","token":"core-token","session_id":"sid","workspace":"ws",)"
        R"("fake_core":{"record":")" +
            Record() + R"(","hello":true,"exit":)" + std::to_string(exitStatus) + "}" + extra +
            "}");
    return path;
  }
  std::string Record() const { return dir_ / "record.json"; }

  struct Run {
    int status;
    std::string output;
  };
  Run Start(const std::vector<std::string>& args,
            const std::vector<std::string>& environment = kHostEnvironment) {
    std::vector<std::string> argv = {root_ + "/qs-platform-host"};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::PeerProcess host(argv, environment);
    int status = host.Wait(120s);
    return {status, host.output()};
  }

  base::ClassicObject ReadRecord() {
    auto record = base::ReadClassicObject(ReadFile(Record()));
    EXPECT_TRUE(record) << "no record of the fake core";
    return record ? *record : base::ClassicObject();
  }

  static std::vector<std::string> Strings(const base::ClassicValue* list) {
    std::vector<std::string> out;
    if (list != nullptr && list->AsArray() != nullptr)
      for (const auto& v : *list->AsArray()) out.push_back(v.StringOr());
    return out;
  }

  // The names in the session directory that start with `prefix`.
  std::vector<std::string> Leftovers(const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(session_)) {
      std::string name = e.path().filename();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  TempDir dir_;
  std::string root_;
  std::string session_;
};

const std::string kHelloReply =
    R"({"capabilities":["screen.capture","screen.ocr","secure_channel.confirm","input.type_text","input.press_key"],)"
    R"("host_version":"0.1.0","ok":true,"platform":"windows","type":"hello","version":1})";

TEST_F(PlatformHostProgram, CoreChildOfASession) {
  struct Case {
    const char* name;
    std::string extra;
    bool console;
    const char* lastArgument;
  } cases[] = {
      {"plain", "", false, "--interactive"},
      {"transport_tls with console", R"(,"protection_profile":"transport_tls")", true,
       "--interactive"},
      {"profile not a string", R"(,"protection_profile":5)", false, "--interactive"},
      {"Mobile", R"(,"mobile_companion_e2ee":{})", false, "--customer-window"},
      {"Mobile with console", R"(,"mobile_companion_e2ee":{})", true, "--interactive"},
  };
  for (const auto& c : cases) {
    ::unlink(Record().c_str());
    std::string descriptor = Descriptor(c.extra);
    std::vector<std::string> args = {descriptor};
    if (c.console) args.insert(args.begin(), "--console");
    auto run = Start(args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.output;
    auto record = ReadRecord();
    auto cmdline = Strings(record.Find("cmdline"));
    ASSERT_EQ(cmdline.size(), 7u) << c.name;
    std::string sessionFile = cmdline[5];
    EXPECT_EQ(cmdline, (std::vector<std::string>{root_ + "/runtime/bin/python3", "-s", "-S",
                                                 root_ + "/core/quorvel_stack_companion.py",
                                                 "--session-file", sessionFile, c.lastArgument}))
        << c.name;
    EXPECT_EQ(DirectoryOf(sessionFile), session_) << c.name;
    EXPECT_EQ(Strings(record.Find("environ")),
              (std::vector<std::string>{
                  "PYTHONNOUSERSITE=1", "PYTHONSAFEPATH=1", "PYTHONDONTWRITEBYTECODE=1",
                  "HOME=/home/someone",
                  "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=/run/user/1000",
                  "TMPDIR=/tmp", "LANG=C.UTF-8", "DISPLAY=", "XAUTHORITY=", "PATH=/usr/bin:/bin"}))
        << c.name;
    // The endpoint and token in the file reach this very host.
    EXPECT_EQ(record.Find("hello")->StringOr(), kHelloReply) << c.name;
    auto file = base::ReadClassicObject(record.Find("session_text")->StringOr());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Find("workspace")->StringOr(), *ResolvePath(session_) + "/ws");
    EXPECT_EQ(file->Find("endpoint")->StringOr(), "tcp://core");
    // Gone with the session.
    EXPECT_FALSE(Exists(sessionFile)) << c.name;
    EXPECT_TRUE(Leftovers("native-session-").empty()) << c.name;
  }
}

TEST_F(PlatformHostProgram, FailingChild) {
  auto run = Start({Descriptor("", 3)});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "Telvora core: exit status 3\n");
  EXPECT_TRUE(Leftovers("native-session-").empty());
}

TEST_F(PlatformHostProgram, LinkTarget) {
  std::string target =
      R"(,"protection_profile":"companion_e2ee_v1","e2ee_target":{"relay_tcp":"relay:1","route_handle":"rh",)"
      R"("computer_id":"pc","companion_key_id":"ck","password":"12345678"})";
  auto run = Start({Descriptor(target)});
  EXPECT_EQ(run.status, 0) << run.output;
  auto record = ReadRecord();
  auto argv = Strings(record.Find("argv"));
  ASSERT_EQ(argv.size(), 17u) << ::testing::PrintToString(argv);
  EXPECT_EQ(Strings(record.Find("cmdline"))[1], root_ + "/bin/qs-e2ee");
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "target", "--relay-tcp", "relay:1", "--route-handle", "rh", "--computer-id",
                      "pc", "--session-file", argv[8], "--password-file", argv[10], "--python",
                      root_ + "/runtime/bin/python3", "--core",
                      root_ + "/core/quorvel_stack_companion.py", "--companion-key-id", "ck"}));
  EXPECT_EQ(DirectoryOf(argv[10]), session_);
  EXPECT_EQ(argv[10].substr(session_.size() + 1, 15), "agent-password-");
  EXPECT_EQ(record.Find("password")->StringOr(), "12345678");
  // The inline password also reaches the native session file, as the core expects.
  auto file = base::ReadClassicObject(record.Find("session_text")->StringOr());
  EXPECT_EQ(file->Find("e2ee_target")->AsObject()->Find("password")->StringOr(), "12345678");
  EXPECT_FALSE(Exists(argv[10]));
  EXPECT_TRUE(Leftovers("agent-password-").empty());
  EXPECT_TRUE(Leftovers("native-session-").empty());
}

// Ctrl+C on the terminal reaches the whole foreground group: the child
// decides, and the session still ends with it and leaves no file behind.
TEST_F(PlatformHostProgram, InterruptEndsTheSessionThroughItsChild) {
  std::string waits = R"("await_interrupt":true,"record":")" + Record() + "\"";
  struct Case {
    const char* name;
    std::string extra;
  } cases[] = {
      {"core", R"(,"fake_core":{)" + waits + "}"},
      {"link target",
       R"(,"fake_core":{)" + waits +
           R"(},"protection_profile":"companion_e2ee_v1","e2ee_target":{"relay_tcp":"r",)"
           R"("route_handle":"rh","computer_id":"pc","companion_key_id":"ck","password":"12345678"})"},
  };
  for (const auto& c : cases) {
    ::unlink(Record().c_str());
    testkit::PeerProcess host({root_ + "/qs-platform-host", "--console", Descriptor(c.extra)},
                              kHostEnvironment);
    ASSERT_TRUE(host.WaitFor("ready", 60s)) << c.name << ": " << host.output();
    ASSERT_EQ(::kill(-host.pid(), SIGINT), 0);
    EXPECT_EQ(host.Wait(60s), 0) << c.name << ": " << host.output();
    EXPECT_TRUE(Exists(Record())) << c.name;
    EXPECT_TRUE(Leftovers("native-session-").empty()) << c.name;
    EXPECT_TRUE(Leftovers("agent-password-").empty()) << c.name;
  }
}

// A process that is not ours, followed by its pidfd: ends() waits for it to
// end; the destructor kills what is left of it.
class Watched {
 public:
  explicit Watched(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Watched() {
    if (fd_ < 0) return;
    ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    ::close(fd_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  bool ends(std::chrono::milliseconds within) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, int(within.count())) == 1;
  }

 private:
  int fd_;
};

// The process ids of the fake core's "ready <pid>…" line, none without one.
std::vector<pid_t> ReadyChild(testkit::PeerProcess& host) {
  std::vector<pid_t> pids;
  auto line = host.WaitFor("ready ", 60s);
  if (!line) return pids;
  std::istringstream in(line->substr(line->find("ready ") + 6));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

const std::string kLinkTarget =
    R"(,"protection_profile":"companion_e2ee_v1","e2ee_target":{"relay_tcp":"r",)"
    R"("route_handle":"rh","computer_id":"pc","companion_key_id":"ck","password":"12345678"})";

TEST_F(PlatformHostProgram, TerminationOfTheHostEndsTheSessionThroughItsChild) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a caught signal's handler only when its thread next
  // leaves the runtime, and the host's wait for its child restarts in the
  // kernel, so the termination would never be passed on in that build.
  GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
#endif
  std::string waits = R"(,"fake_core":{"await_end":true,"record":")" + Record() + "\"}";
  struct Case {
    int signal;
    const char* name;
    std::string extra;
  } cases[] = {
      {SIGTERM, "SIGTERM", waits},
      {SIGHUP, "SIGHUP", waits},
      {SIGTERM, "SIGTERM", waits + kLinkTarget},
      {SIGHUP, "SIGHUP", waits + kLinkTarget},
      // A child leading its own group has the signal passed on to the whole group.
      {SIGTERM, "SIGTERM",
       R"(,"fake_core":{"await_end":true,"own_group":true,"record":")" + Record() + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    ::unlink(Record().c_str());
    testkit::PeerProcess host({root_ + "/qs-platform-host", "--console", Descriptor(c.extra)},
                              kHostEnvironment);
    auto pids = ReadyChild(host);
    ASSERT_FALSE(pids.empty()) << host.output();
    std::vector<std::unique_ptr<Watched>> watched;
    for (pid_t pid : pids) watched.push_back(std::make_unique<Watched>(pid));
    ASSERT_EQ(::kill(host.pid(), c.signal), 0);  // the host alone
    EXPECT_EQ(host.Wait(60s), 0) << host.output();
    for (const auto& w : watched) EXPECT_TRUE(w->ends(60s));
    auto record = ReadRecord();
    EXPECT_EQ(record.Find("signal") != nullptr ? record.Find("signal")->StringOr() : "", c.name);
    EXPECT_TRUE(Leftovers("native-session-").empty());
    EXPECT_TRUE(Leftovers("agent-password-").empty());
  }
}

TEST_F(PlatformHostProgram, AKilledHostTakesItsChildAlong) {
  std::string waits = R"(,"fake_core":{"await_end":true})";
  for (const std::string& extra : {waits, waits + kLinkTarget}) {
    SCOPED_TRACE(extra);
    testkit::PeerProcess host({root_ + "/qs-platform-host", "--console", Descriptor(extra)},
                              kHostEnvironment);
    auto pids = ReadyChild(host);
    ASSERT_FALSE(pids.empty()) << host.output();
    Watched child(pids[0]);
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    EXPECT_EQ(host.Wait(60s), -1);
    EXPECT_TRUE(child.ends(60s));
  }
}

TEST_F(PlatformHostProgram, RefusedBeforeAnyStart) {
  std::string base =
      R"(,"e2ee_target":{"relay_tcp":"r","route_handle":"rh","computer_id":"pc","companion_key_id":"ck",)";
  struct Case {
    std::string extra;
    std::string output;
  } cases[] = {
      {R"(,"protection_profile":"companion_e2ee_v1")" + base + R"("password":"1234567"})",
       "Telvora core: bounded inline E2EE password required\n"},
      {R"(,"protection_profile":"companion_e2ee_v1")" + base + R"("password":")" +
           std::string(1025, 'p') + "\"}",
       "Telvora core: e2ee_target requires one relay, one password source and companion_key_id\n"},
      {R"(,"protection_profile":"companion_e2ee_v1")" + base +
           R"("password":"12345678","password_file":"/f"})",
       "Telvora core: e2ee_target requires one relay, one password source and companion_key_id\n"},
      {R"(,"protection_profile":"companion_e2ee_v1")",
       "Telvora core: companion_e2ee_v1 requires e2ee_target\n"},
      {R"(,"protection_profile":"tls\"2")",
       "Telvora core: unsupported protection profile \"tls\\\"2\"\n"},
      {R"(,"mobile_companion_e2ee":{},"companion_exit_policy":"never")",
       "Telvora: Companion exit policy is invalid\n"},
  };
  for (const auto& c : cases) {
    ::unlink(Record().c_str());
    auto run = Start({Descriptor(c.extra)});
    EXPECT_EQ(run.status, 2) << c.extra;
    EXPECT_EQ(run.output, c.output) << c.extra;
    EXPECT_FALSE(Exists(Record())) << c.extra;
    EXPECT_TRUE(Leftovers("native-session-").empty()) << c.extra;
    EXPECT_TRUE(Leftovers("agent-password-").empty()) << c.extra;
  }
  // The sidecar must be a regular file, not a link.
  ::unlink((root_ + "/bin/qs-e2ee").c_str());
  ::symlink(testing::SourcePath("testkit/testdata/fake_core.py").c_str(),
            (root_ + "/bin/qs-e2ee").c_str());
  auto run = Start({Descriptor(R"(,"protection_profile":"companion_e2ee_v1")" + base +
                               R"("password":"12345678"})")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "Telvora core: bundled E2EE sidecar is unavailable\n");
  EXPECT_TRUE(Leftovers("agent-password-").empty());
  // No packaged core at all.
  ::unlink((root_ + "/core/quorvel_stack_companion.py").c_str());
  run = Start({Descriptor("")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output.rfind("Telvora core: Python core missing: ", 0), 0u) << run.output;
}

TEST_F(PlatformHostProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"--schedule-owned-terminal-close", "a", "b"},
       2,
       "Telvora: owned Terminal close could not be scheduled: owned Terminal close is "
       "macOS-only\n"},
      {{"--owned-terminal-close-worker", "a", "b"}, 0, ""},
      {{""}, 2, "Telvora: private session descriptor required\n"},
      {{"--console", ""}, 2, "Telvora: private session descriptor required\n"},
      {{"a", "b"}, 2, "Telvora: private session descriptor required\n"},
      {{"--console", "a", "b"}, 2, "Telvora: private session descriptor required\n"},
      {{"--owned-terminal-close-worker"},
       2,
       "Telvora: session descriptor must be a bounded regular file\n"},
      {{session_ + "/missing.json"},
       2,
       "Telvora: session descriptor must be a bounded regular file\n"},
  };
  for (const auto& c : cases) {
    auto run = Start(c.args);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.output, c.output) << ::testing::PrintToString(c.args);
  }
}

// ---- standalone ----

const std::string kBoxText =
    "Telvora Companion konnte nicht gestartet oder erneut geöffnet werden. Bitte versuchen Sie es "
    "erneut.\n\n"
    "Technischer Hinweis: ";

TEST_F(PlatformHostProgram, StandaloneWithoutDesktop) {
  // No companion: the hint names the missing runtime, on standard error.
  auto missing = Start({});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.output, "Telvora Companion: " + kBoxText +
                                "standalone Companion product runtime is unavailable\n");

  // A desktop named but out of reach: the box cannot open, so the text still
  // reaches standard error.
  std::vector<std::string> unreachable = kHostEnvironment;
  unreachable.push_back("DISPLAY=:65000");
  auto unshown = Start({}, unreachable);
  EXPECT_EQ(unshown.status, 2);
  EXPECT_NE(unshown.output.find("Telvora Companion: " + kBoxText +
                                "standalone Companion product runtime is unavailable\n"),
            std::string::npos)
      << unshown.output;

  std::string args = dir_ / "companion-args";
  WriteFile(root_ + "/qs-companion", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args + "\nexit 1\n",
            0700);
  auto failed = Start({});
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.output, "Telvora Companion: " + kBoxText + "exit status 1\n");
  EXPECT_EQ(ReadFile(args),
            "product-window\n--native-manifest\n" + root_ + "/QS_NATIVE_RUNTIME.json\n");

  WriteFile(root_ + "/qs-companion", "#!/bin/sh\nexit 0\n", 0700);
  auto ok = Start({});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.output, "");
}

TEST_F(PlatformHostProgram, StandaloneFailureBoxOnTheDesktop) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb", "/usr/bin/zenity", "/usr/bin/xdotool");
  ASSERT_FALSE(testing::SharedDisplay().empty()) << "Xvfb gave no display";
  std::vector<std::string> environment = kHostEnvironment;
  environment.push_back("DISPLAY=" + testing::SharedDisplay());

  WriteFile(root_ + "/qs-companion", "#!/bin/sh\nexit 1\n", 0700);
  testkit::PeerProcess host({root_ + "/qs-platform-host"}, environment);
  // The box, found by its title; then its OK button, by key.
  const std::string window = testkit::ShownWindow("^Telvora Companion$", environment);
  ASSERT_FALSE(window.empty()) << "no box";
  EXPECT_EQ(testkit::PressKeyOn(window, "Return", environment), "");
  EXPECT_EQ(host.Wait(60s), 2);
  // Shown in the box, so not on standard error.
  EXPECT_EQ(host.output().find("Technischer Hinweis"), std::string::npos) << host.output();
}

// The whole road on the binary's Xvfb: the fake core captures the screen,
// recognises the capture with the package's adapter, types into the test
// client and has a confirmation answered Yes by xdotool.
TEST_F(PlatformHostProgram, PlatformRoadOnTheDesktop) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb", "/usr/bin/zenity", "/usr/bin/xdotool", "/usr/bin/ffmpeg",
                   "/usr/bin/tesseract");
  ASSERT_FALSE(testing::SharedDisplay().empty());
  ::mkdir((root_ + "/platform").c_str(), 0700);
  WriteFile(root_ + "/platform/linux_ocr",
            ReadFile(testing::SourcePath("platformhost/testdata/linux_ocr.py")), 0700);
  ::mkdir((session_ + "/ws").c_str(), 0700);
  ::mkdir((session_ + "/ws/captures").c_str(), 0700);
  testing::KeyLogger logger;
  ASSERT_TRUE(logger.ok());

  const std::string requests =
      R"(,"requests":[)"
      R"({"operation":"screen.capture","arguments":{"scope":"display","output_path":"{workspace}/captures/road.png"},)"
      R"("expect":{"content_type":"image/png","width":640,"height":480}},)"
      R"({"operation":"screen.ocr","arguments":{"input_path":"{capture}","frame_id":"{frame_id}","languages":["en-US"]},)"
      R"("expect":{"frame_id":"{frame_id}","languages":["en-US"]}},)"
      R"({"operation":"input.type_text","arguments":{"text":"ok\n"},"expect":{"typed_characters":3,"native_events":6}},)"
      R"({"operation":"secure_channel.confirm","arguments":{"comparison_code":"ROAD2024","companion_exit_policy":"wait"},)"
      R"("press_return_on":"ROAD2024$","expect":{"confirmed":true}}])";
  std::string descriptor = Descriptor("");
  // The requests go inside the fake core's instructions.
  std::string text = ReadFile(descriptor);
  text.insert(text.find(R"(,"exit":)"), requests);
  WriteFile(descriptor, text);

  std::vector<std::string> environment = kHostEnvironment;
  environment.push_back("DISPLAY=" + testing::SharedDisplay());
  auto run = Start({descriptor}, environment);
  auto record = ReadRecord();
  EXPECT_EQ(run.status, 0) << run.output;
  for (const std::string& failure : Strings(record.Find("failures"))) ADD_FAILURE() << failure;
  const base::ClassicValue* replies = record.Find("replies");
  ASSERT_TRUE(replies != nullptr && replies->AsArray() != nullptr);
  EXPECT_EQ(replies->AsArray()->size(), 4u);

  std::vector<unsigned long> presses;
  for (const auto& e : logger.WaitFor(6))
    if (e.press) presses.push_back(e.keysym);
  EXPECT_EQ(presses, (std::vector<unsigned long>{XK_o, XK_k, XK_Return}));
  struct stat st{};
  ASSERT_EQ(::stat((session_ + "/ws/captures/road.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Leftovers("native-session-").empty());
}

}  // namespace
}  // namespace platformhost
