// qs-fake-core: the packaged core for tests, started in the interpreter's
// place with the core's command line:
//
//   qs-fake-core -E -B -s -S CORE --e2ee-stdio-dispatch --session-file FILE
//
// Its environment is the dispatcher's (scrubbed), so its behaviour comes from
// the core file CORE, "name=value" lines:
//   mode=answer | delay | wrong-correlation | no-final-lf |
//        line-after-owner-closed | bad-owner-closed | stderr-flood |
//        ignore-eof | exit3                       (default answer)
//   owner=pending1 | eight                         (bad-owner-closed: which fault)
//   record=PATH                                    where to write what it saw
//   escape=quiet | holding                         starts a grandchild that
//                                                  leaves the core's group and
//                                                  session (setsid) and never
//                                                  exits; quiet: its streams on
//                                                  /dev/null, holding: it keeps
//                                                  the core's stdout and stderr
//   platform_capture=OPERATION                     a request for OPERATION is
//                                                  answered by a capture (below)
//   platform_bound_capture=OPERATION               the same, only when the
//                                                  session file names a platform
//                                                  host (else answered as ever)
//
// The record holds one line per item: "argv=A" for each argument,
// "env=NAME=value" for each environment entry, "cwd=DIR", "pid=N", "child=N"
// (ignore-eof), "escaped=N" (escape) and, in PATH.session, a copy of the
// session file.
//
// Started as "qs-fake-core -E -B -s -S CORE --product-consent-dialog" it is
// the graphical consent surface: it reads its standard input to the end and
// writes what CORE's lines say:
//   consent=TEXT        printed as it is, "\n" standing for a line feed
//   consent_exit=N      the exit status after printing (default 0)
//   consent_hang=true   prints nothing and waits to be killed
//   consent_announce=PATH  a Unix socket to send "PID\n" once it has read
//                       its input and written its record
//   record=PATH         PATH gets "argv=A" lines, PATH.stdin the bytes read
// Its environment is the companion's: with QS_FAKE_CORE_REPLACE=FROM:TO it
// first renames FROM over TO, as someone replacing the core file after the
// companion's check would, and then reads CORE.
//
// Protocol (one JSON object per line on stdin and stdout): a companion
// message of type "request" gets one result whose correlation_id is its
// message_id and whose payload echoes the operation and the line's length.
// Operation "system.stop-reading" leaves a child holding stdin unread (its
// other streams on /dev/null), is answered, and the core exits 0 once the
// pipe to it is full. Operation "system.hold" is held, and in mode delay every request is, until
// a request for "system.release" arrives; the held ones are then answered,
// newest first, and the release last. With a local token, holding a request
// (or the control "H") is announced by a console frame "held:ID", so a test
// knows the request is pending. A local control (the session file's
// "local_control_token") is answered by key: "N" ok false "ended", "F" ok
// true error "failed", "D" ok false "denied", "H" never (see above); "O" first writes a
// console frame with the next sequence, "2" one that skips a sequence, "X"
// one with a wrong token, "Y" one whose text carries terminal controls (a
// title, a clipboard write, an erase, a C1 control, CR line ends); every
// other key ok true with text "key:K". At the
// end of stdin it writes the owner-closed frame and exits 0.
//
// With platform_capture, a request for that operation is answered by a
// "screen.capture" of the core's own through the platform host its session
// file names: member "platform_host" {"endpoint": "tcp://127.0.0.1:PORT",
// "token", "session_id" (else the file's "session_id")}. The core connects,
// says hello as "python-core", asks for a capture of the display into
// "captures/capture-PID-N.png" of the session file's "workspace" (the folder is
// made when missing; the hello names that workspace) and answers the companion's request with the
// usual result plus "platform": the platform host's result line as an object, or "platform_error":
// why there is none. The record gets "capture=PATH" and "platform=LINE".
//
// Started by the platform host as its interpreter,
//
//   qs-fake-core -s -S CORE --session-file FILE (--customer-window|--interactive)
//
// it is the core of a Mobile platform session (platform_session.h).
//
// Modes: wrong-correlation answers with another correlation id; no-final-lf
// writes its first result without LF and exits; line-after-owner-closed
// writes one result line after the owner-closed frame; bad-owner-closed
// writes that frame with pending_jobs 1 or with an eighth member;
// stderr-flood writes 64 KiB to stderr before reading; ignore-eof starts a
// child that ignores the end of stdin too and never exits itself; exit3
// ends with a valid owner-closed frame and exit status 3.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/classic_json.h"
#include "testkit/cmd/qs-fake-core/platform_client.h"
#include "testkit/cmd/qs-fake-core/platform_session.h"

extern char** environ;

namespace {

std::map<std::string, std::string> config;
std::string sessionID;
std::string token;
std::uint64_t consoleSequence = 0;

// The platform host the session file names, and the workspace of captures.
fakecore::PlatformBinding platform;
int captures = 0;

std::string Quote(const std::string& s) {
  auto out = base::WriteClassicJSON(base::ClassicValue::String(s));
  return out ? *out : "\"\"";
}

void WriteLine(const std::string& line, bool lf = true) {
  std::string out = line;
  if (lf) out.push_back('\n');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) ::_exit(1);
    done += static_cast<std::size_t>(n);
  }
}

std::string Result(const std::string& correlation, const std::string& operation, std::size_t size) {
  return "{\"version\":1,\"session_id\":" + Quote(sessionID) +
         ",\"message_id\":\"core-reply\",\"type\":\"result\",\"correlation_id\":" +
         Quote(correlation) +
         ",\"payload\":{\"ok\":true,\"result\":{\"operation\":" + Quote(operation) +
         ",\"line_bytes\":" + std::to_string(size) + "}}}";
}

std::string OwnerClosed(bool pending, bool eighth) {
  return "{\"version\":1,\"type\":\"native_owner_closed_v1\",\"session_id\":" + Quote(sessionID) +
         ",\"resource_scope\":\"tracked_processes_and_stdio_v1\",\"complete\":true,"
         "\"pending_jobs\":" +
         std::string(pending ? "1" : "0") + ",\"pending_dispatch\":0" +
         (eighth ? ",\"extra\":0" : "") + "}";
}

std::string Console(const std::string& tok, std::uint64_t sequence, const std::string& text) {
  return "{\"version\":1,\"type\":\"native_local_console_output_v1\",\"session_id\":" +
         Quote(sessionID) + ",\"token\":" + Quote(tok) +
         ",\"sequence\":" + std::to_string(sequence) + ",\"text\":" + Quote(text) + "}";
}

std::string ControlResult(const std::string& id, bool ok, const std::string& error,
                          const std::string& text) {
  return "{\"version\":1,\"type\":\"native_local_control_result_v1\",\"session_id\":" +
         Quote(sessionID) + ",\"request_id\":" + Quote(id) + ",\"ok\":" + (ok ? "true" : "false") +
         ",\"error\":" + Quote(error) + ",\"text\":" + Quote(text) + "}";
}

void Control(const base::ClassicObject& frame) {
  const std::string id = frame.Find("request_id") ? frame.Find("request_id")->StringOr() : "";
  const std::string key = frame.Find("key") ? frame.Find("key")->StringOr() : "";
  if (key == "H") {
    if (!token.empty()) WriteLine(Console(token, ++consoleSequence, "held:" + id));
    return;
  }
  if (key == "N") return WriteLine(ControlResult(id, false, "ended", ""));
  if (key == "F") return WriteLine(ControlResult(id, true, "failed", ""));
  if (key == "D") return WriteLine(ControlResult(id, false, "denied", ""));
  if (key == "O") WriteLine(Console(token, ++consoleSequence, "console text"));
  if (key == "2") WriteLine(Console(token, consoleSequence + 2, "skipped"));
  if (key == "X") WriteLine(Console(std::string(43, 'A'), consoleSequence + 1, "forged"));
  if (key == "Y") {
    WriteLine(Console(token, ++consoleSequence,
                      "a\x1b]0;x\x07"
                      "b\x1b]52;c;aGk=\x1b\\c\x1b[2Jd\xc2\x9b"
                      "e\r\nf\rg\n"));
  }
  WriteLine(ControlResult(id, true, "", "key:" + key));
}

void Record(const std::vector<std::string>& args, const std::string& sessionText) {
  auto it = config.find("record");
  if (it == config.end()) return;
  std::ofstream out(it->second + ".tmp");
  for (const auto& a : args) out << "argv=" << a << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env=" << *e << "\n";
  char cwd[4096];
  out << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
  out << "pid=" << ::getpid() << "\n";
  out.close();
  std::ofstream(it->second + ".session") << sessionText;
  std::rename((it->second + ".tmp").c_str(), it->second.c_str());
}

void AppendRecord(const std::string& line) {
  auto it = config.find("record");
  if (it != config.end()) std::ofstream(it->second, std::ios::app) << line << "\n";
}

// A capture through the platform host: its result line, or an error text
// prefixed by "error: ".
std::string PlatformCapture() {
  if (fakecore::PlatformPort(platform.endpoint) == 0) return "error: no platform host endpoint";
  if (platform.workspace.empty()) return "error: no platform host binding";
  const std::string dir = platform.workspace + "/captures";
  ::mkdir(dir.c_str(), 0700);
  // Named by the process too: cores of one session share the folder.
  const std::string output =
      dir + "/capture-" + std::to_string(::getpid()) + "-" + std::to_string(++captures) + ".png";
  AppendRecord("capture=" + output);

  fakecore::PlatformConnection connection;
  std::string outcome = connection.Open(platform);
  if (!outcome.empty()) {
    outcome = "error: " + outcome;
  } else {
    base::ClassicObject arguments;
    arguments.Set("scope", base::ClassicValue::String("display"));
    arguments.Set("output_path", base::ClassicValue::String(output));
    outcome = connection.Call("capture-" + std::to_string(captures), "screen.capture",
                              std::move(arguments));
    if (outcome.rfind("error: ", 0) == 0)
      outcome = "error: the platform host did not answer the capture";
  }
  AppendRecord("platform=" + outcome);
  return outcome;
}

// The result of a request answered by a capture.
std::string CaptureResult(const std::string& correlation, const std::string& operation,
                          std::size_t size) {
  const std::string capture = PlatformCapture();
  std::string extra;
  if (capture.rfind("error: ", 0) != 0 && base::ReadClassicObject(capture)) {
    extra = ",\"platform\":" + capture;
  } else {
    extra = ",\"platform_error\":" +
            Quote(capture.rfind("error: ", 0) == 0 ? capture.substr(7) : capture);
  }
  std::string line = Result(correlation, operation, size);
  // Into the "result" object, before its two closing braces and the frame's.
  line.insert(line.size() - 3, extra);
  return line;
}

[[noreturn]] void IgnoreEndForever() {
  for (;;) ::pause();
}

}  // namespace

// Tells the test that the consent surface is up, so that it can end the
// caller's context while the surface is open.
void AnnounceConsent(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = std::to_string(::getpid()) + "\n";
    (void)!::write(fd, line.data(), line.size());
  }
  if (fd >= 0) ::close(fd);
}

// The graphical consent surface: "-E -B -s -S CORE --product-consent-dialog".
int ConsentDialog(const std::vector<std::string>& args) {
  std::string prompt{std::istreambuf_iterator<char>(std::cin), {}};
  if (auto it = config.find("record"); it != config.end()) {
    std::ofstream(it->second + ".stdin", std::ios::binary) << prompt;
    std::ofstream out(it->second + ".tmp");
    for (const auto& a : args) out << "argv=" << a << "\n";
    out.close();
    std::rename((it->second + ".tmp").c_str(), it->second.c_str());
  }
  if (auto it = config.find("consent_announce"); it != config.end()) AnnounceConsent(it->second);
  if (config["consent_hang"] == "true") {
    ::alarm(120);  // a kill that never came fails the test instead of hanging it
    for (;;) ::pause();
  }
  std::string answer = config["consent"];
  for (std::size_t at; (at = answer.find("\\n")) != std::string::npos;) answer.replace(at, 2, "\n");
  WriteLine(answer, false);
  return config.count("consent_exit") ? std::stoi(config["consent_exit"]) : 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 7 && args[1] == "-E" && args[2] == "-B" && args[3] == "-s" &&
      args[4] == "-S" && args[6] == "--product-consent-dialog") {
    if (const char* replace = std::getenv("QS_FAKE_CORE_REPLACE")) {
      const std::string fromTo = replace;
      const std::size_t colon = fromTo.find(':');
      if (colon != std::string::npos)
        (void)std::rename(fromTo.substr(0, colon).c_str(), fromTo.substr(colon + 1).c_str());
    }
    std::ifstream coreFile(args[5]);
    for (std::string line; std::getline(coreFile, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) config[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return ConsentDialog(args);
  }
  if (args.size() == 7 && args[1] == "-s" && args[2] == "-S" && args[4] == "--session-file" &&
      (args[6] == "--customer-window" || args[6] == "--interactive")) {
    return fakecore::RunPlatformSession(args[3], args[5]);
  }
  if (args.size() != 9 || args[1] != "-E" || args[2] != "-B" || args[3] != "-s" ||
      args[4] != "-S" || args[6] != "--e2ee-stdio-dispatch" || args[7] != "--session-file") {
    std::fprintf(stderr, "qs-fake-core: unexpected command line\n");
    return 2;
  }
  std::ifstream coreFile(args[5]);
  for (std::string line; std::getline(coreFile, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) config[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::stringstream session;
  session << std::ifstream(args[8]).rdbuf();
  if (auto s = base::ReadClassicObject(session.str())) {
    if (auto* v = s->Find("session_id")) sessionID = v->StringOr();
    if (auto* v = s->Find("local_control_token")) token = v->StringOr();
    if (auto* v = s->Find("workspace")) platform.workspace = v->StringOr();
    platform.sessionID = sessionID;
    if (auto* host = s->Find("platform_host"); host && host->AsObject()) {
      const base::ClassicObject& binding = *host->AsObject();
      if (auto* v = binding.Find("endpoint")) platform.endpoint = v->StringOr();
      if (auto* v = binding.Find("token")) platform.token = v->StringOr();
      if (auto* v = binding.Find("session_id"); v && v->AsString())
        platform.sessionID = *v->AsString();
    }
  }
  Record(args, session.str());
  const std::string mode = config.count("mode") ? config["mode"] : "answer";

  if (mode == "stderr-flood") {
    const std::string chunk(1024, 'e');
    for (int i = 0; i < 64; ++i) {
      if (::write(2, chunk.data(), chunk.size()) < 0) return 1;
    }
  }
  if (mode == "ignore-eof") {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(0);
      IgnoreEndForever();
    }
    AppendRecord("child=" + std::to_string(child));
  }

  if (config.count("escape")) {
    // A daemon as the shell's "setsid CMD &" makes one: the middle process
    // exits, the grandchild is an orphan in a session of its own.
    const bool holding = config["escape"] == "holding";
    int report[2];
    if (::pipe(report) != 0) return 1;
    const pid_t middle = ::fork();
    if (middle == 0) {
      if (::fork() == 0) {
        ::setsid();
        ::signal(SIGHUP, SIG_IGN);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        if (!holding) {
          ::dup2(null, 1);
          ::dup2(null, 2);
        }
        const std::string pid = std::to_string(::getpid());
        if (::write(report[1], pid.data(), pid.size()) < 0) ::_exit(1);
        ::close(report[1]);
        IgnoreEndForever();
      }
      ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    std::string pid(16, '\0');
    const ssize_t n = ::read(report[0], pid.data(), pid.size());
    ::close(report[0]);
    if (n <= 0) return 1;
    pid.resize(static_cast<std::size_t>(n));
    AppendRecord("escaped=" + pid);
  }

  struct Held {
    std::string correlation, operation;
    std::size_t size;
  };
  std::vector<Held> held;
  bool answeredOnce = false;
  for (std::string line; std::getline(std::cin, line);) {
    auto frame = base::ReadClassicObject(line);
    if (!frame) continue;
    const auto* type = frame->Find("type");
    const std::string t = type ? type->StringOr() : "";
    if (t == "native_local_control_v1") {
      Control(*frame);
      continue;
    }
    if (t != "request") continue;
    const std::string id = frame->Find("message_id") ? frame->Find("message_id")->StringOr() : "";
    std::string operation;
    if (const auto* payload = frame->Find("payload"); payload && payload->AsObject()) {
      if (const auto* op = payload->AsObject()->Find("operation")) operation = op->StringOr();
    }
    const std::size_t size = line.size() + 1;
    if (operation == "system.stop-reading") {
      // Leaves a child holding stdin unread, answers, waits until the
      // companion's writer fills the pipe and exits.
      pid_t child = ::fork();
      if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        IgnoreEndForever();
      }
      AppendRecord("child=" + std::to_string(child));
      WriteLine(Result(id, operation, size));
      const int capacity = ::fcntl(0, F_GETPIPE_SZ);
      for (int queued = 0; ::ioctl(0, FIONREAD, &queued) == 0 && queued < capacity;) ::usleep(1000);
      return 0;
    }
    if (operation == "system.release") {
      for (auto it = held.rbegin(); it != held.rend(); ++it)
        WriteLine(Result(it->correlation, it->operation, it->size));
      held.clear();
    } else if (operation == "system.hold" || mode == "delay") {
      held.push_back({id, operation, size});
      if (!token.empty()) WriteLine(Console(token, ++consoleSequence, "held:" + id));
      continue;
    }
    const std::string correlation = mode == "wrong-correlation" ? id + "-other" : id;
    const auto bound = config.find("platform_bound_capture");
    if (auto it = config.find("platform_capture");
        (it != config.end() && it->second == operation) ||
        (bound != config.end() && bound->second == operation && !platform.endpoint.empty())) {
      answeredOnce = true;
      WriteLine(CaptureResult(correlation, operation, size));
      continue;
    }
    if (mode == "no-final-lf" && !answeredOnce) {
      WriteLine(Result(correlation, operation, size), false);
      return 0;
    }
    answeredOnce = true;
    WriteLine(Result(correlation, operation, size));
  }
  if (mode == "ignore-eof") IgnoreEndForever();
  const bool bad = mode == "bad-owner-closed";
  WriteLine(OwnerClosed(bad && config["owner"] == "pending1", bad && config["owner"] == "eight"));
  if (mode == "line-after-owner-closed") WriteLine(Result("late", "system.info", 0));
  return mode == "exit3" ? 3 : 0;
}
